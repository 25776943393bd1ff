// The region lives in POSIX shared memory, named "/" + region under /dev/shm.
#include <sys/mman.h>

#include <filesystem>
#include <utility>

#include <gtest/gtest.h>

#include "tests/harness/program_root.h"
#include "ulvlibsh/testing/foreign_hold.h"

#if !defined(QUIMBREL_E2E_ROOT) || !defined(QUIMBREL_E2E_REGION) || \
    !defined(QUIMBREL_E2E_PROGRAM) || !defined(QUIMBREL_DATA_DIR)
#error "the end-to-end settings must be defined by the build"
#endif

namespace quimbrel::testing {

// Each end-to-end test gets its clean start here. Unlinking takes away only the region's name: a
// process that still maps the old region keeps that memory, while the next attach by name meets a
// new one.
ProgramRoot ProgramRoot::fresh() {
    ProgramRoot root(QUIMBREL_E2E_ROOT, QUIMBREL_E2E_REGION);
    // A root that does not exist yet is no error here; a folder that cannot be removed throws.
    std::filesystem::remove_all(root.dir_);
    std::filesystem::create_directories(root.dir_);
    root.remove_region();
    return root;
}

std::string ProgramRoot::program() {
    return QUIMBREL_E2E_PROGRAM;
}

ProgramRoot ProgramRoot::ready() {
    // This has to come first, since it deletes whatever the root holds, the definition files and
    // log folder included.
    ProgramRoot root = fresh();
    root.use_sample_definitions();
    root.make_log_dir();
    return root;
}

std::string ProgramRoot::data_dir() {
    return QUIMBREL_DATA_DIR;
}

void ProgramRoot::use_sample_definitions() const {
    write_kmvsh(read_file(data_dir() + "/kmvsh.mem"));
    write_memsh(read_file(data_dir() + "/memsh.mem"));
}

void ProgramRoot::write_kmvsh(std::string_view bytes) const {
    write_file(kmvsh_path(), bytes);
}

void ProgramRoot::write_memsh(std::string_view bytes) const {
    write_file(memsh_path(), bytes);
}

void ProgramRoot::make_log_dir() const {
    std::filesystem::create_directories(log_dir());
}

void ProgramRoot::write_log(std::string_view bytes) const {
    write_file(log_path(), bytes);
}

std::string ProgramRoot::log_text() const {
    return read_file(log_path());
}

bool ProgramRoot::region_exists() const {
    return ulvlibsh::testing::region_exists(region_);
}

// The result is dropped on purpose: a name that does not exist is the usual case when fresh()
// calls this.
void ProgramRoot::remove_region() const {
    (void)::shm_unlink(("/" + region_).c_str());
}

}  // namespace quimbrel::testing
