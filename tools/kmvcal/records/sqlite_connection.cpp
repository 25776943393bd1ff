#include "tools/kmvcal/records/sqlite_connection.h"

namespace kmvcal {}  // namespace kmvcal
