/*
 * Words a read failure; `code` matters only for `Kind::os`.
 */
#include "base/file.h"

#include "base/os_error.h"

namespace base {

std::string FileError::text() const {
    return kind == Kind::not_regular ? std::string("not a regular file") : os_error_text(code);
}

}  // namespace base
