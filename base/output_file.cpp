/*
 * Words a failed open for the operator. Only the operating-system kind uses `code`, and its text
 * does not name the path.
 */
#include "base/output_file.h"

#include "base/os_error.h"

namespace base {

std::string OpenFailure::text(const std::string& path) const {
    switch (kind) {
        case Kind::not_regular:
            return path + " is not a regular file";
        case Kind::foreign_link:
            return path + " is a symbolic link owned by another user";
        case Kind::os:
            break;
    }
    return os_error_text(code);
}

}  // namespace base
