#include "tools/kmvcal/records/sql_store.h"

namespace kmvcal {}  // namespace kmvcal
