#include "tools/kmvcal/records/import.h"

namespace kmvcal {}  // namespace kmvcal
