#include "tools/kmvcal/records/history_file_store.h"

namespace kmvcal {}  // namespace kmvcal
