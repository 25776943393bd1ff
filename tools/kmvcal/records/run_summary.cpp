#include "tools/kmvcal/records/run_summary.h"

namespace kmvcal {}  // namespace kmvcal
