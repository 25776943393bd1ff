#include "tools/kmvcal/records/postgresql_connection.h"

namespace kmvcal {}  // namespace kmvcal
