#include "tools/kmvcal/records/history_report.h"

namespace kmvcal {}  // namespace kmvcal
