// Stack traces: Boost.Stacktrace collects the return addresses (RtlCaptureStackBackTrace).
//
// Function names come from the executable's own COFF symbol table, which MinGW's linker keeps
// unless the executable is stripped: the mangled names, demangled into full signatures. Source
// positions, and the names of frames in system DLLs, come from DbgHelp where it can read them:
// Wine's DbgHelp reads the DWARF debug information the build emits, Windows' own reads only PDB
// files, so there a trace shows the names without positions. Inlined functions are not listed
// separately: a frame shows the function that holds the address.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace/stacktrace.hpp>

#include "base/support_win32.h"
#include "support/panic_report.h"

// After <windows.h>, which it needs.
#include <dbghelp.h>

#ifndef QUIMBREL_SOURCE_ROOT
#define QUIMBREL_SOURCE_ROOT ""
#endif

namespace support {
namespace {

using base::win32::UniqueHandle;

// One function of the executable: where its code starts and ends, and its mangled name.
struct Symbol {
    std::uintptr_t address;
    std::uintptr_t section_end;
    std::string name;
};

bool read_at(HANDLE file, std::uint64_t offset, void* into, std::size_t size) {
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file, position, nullptr, FILE_BEGIN)) {
        return false;
    }
    auto* bytes = static_cast<char*>(into);
    while (size > 0) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD n = 0;
        if (!ReadFile(file, bytes, chunk, &n, nullptr) || n == 0) {
            return false;
        }
        bytes += n;
        size -= n;
    }
    return true;
}

// The functions of the running executable, sorted by address; empty when the executable has no
// symbol table (stripped) or it cannot be read.
std::vector<Symbol> load_symbols() {
    std::vector<Symbol> symbols;
    const auto* image = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
    if (image == nullptr) {
        return symbols;
    }
    const auto base = reinterpret_cast<std::uintptr_t>(image);
    IMAGE_DOS_HEADER dos{};
    std::memcpy(&dos, image, sizeof dos);
    IMAGE_NT_HEADERS nt{};
    std::memcpy(&nt, image + dos.e_lfanew, sizeof nt);
    const IMAGE_FILE_HEADER& header = nt.FileHeader;
    if (header.PointerToSymbolTable == 0 || header.NumberOfSymbols == 0) {
        return symbols;
    }
    // The section table follows the optional header, in the mapped image as in the file.
    std::vector<IMAGE_SECTION_HEADER> sections(header.NumberOfSections);
    std::memcpy(sections.data(),
                image + dos.e_lfanew + offsetof(IMAGE_NT_HEADERS, OptionalHeader) +
                    header.SizeOfOptionalHeader,
                sections.size() * sizeof(IMAGE_SECTION_HEADER));

    // The symbol table is not mapped: it is read from the executable's file.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) {
            return symbols;
        }
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    const UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return symbols;
    }
    const std::size_t table_size = std::size_t{header.NumberOfSymbols} * IMAGE_SIZEOF_SYMBOL;
    std::vector<unsigned char> table(table_size);
    std::uint32_t strings_size = 0;
    if (!read_at(file.get(), header.PointerToSymbolTable, table.data(), table.size()) ||
        !read_at(file.get(), header.PointerToSymbolTable + table_size, &strings_size,
                 sizeof strings_size) ||
        strings_size < sizeof strings_size) {
        return symbols;
    }
    // The string table's size counts its own four bytes.
    std::vector<char> strings(strings_size, '\0');
    if (!read_at(file.get(), header.PointerToSymbolTable + table_size + sizeof strings_size,
                 strings.data() + sizeof strings_size, strings_size - sizeof strings_size)) {
        return symbols;
    }

    for (std::size_t i = 0; i < header.NumberOfSymbols; ++i) {
        IMAGE_SYMBOL symbol{};
        std::memcpy(&symbol, table.data() + i * IMAGE_SIZEOF_SYMBOL, IMAGE_SIZEOF_SYMBOL);
        const std::size_t aux = symbol.NumberOfAuxSymbols;
        const bool function = ISFCN(symbol.Type) &&
                              (symbol.StorageClass == IMAGE_SYM_CLASS_EXTERNAL ||
                               symbol.StorageClass == IMAGE_SYM_CLASS_STATIC) &&
                              symbol.SectionNumber > 0 &&
                              static_cast<std::size_t>(symbol.SectionNumber) <= sections.size();
        if (function) {
            const IMAGE_SECTION_HEADER& section =
                sections[static_cast<std::size_t>(symbol.SectionNumber - 1)];
            std::string name;
            if (symbol.N.Name.Short != 0) {
                const auto* short_name = reinterpret_cast<const char*>(symbol.N.ShortName);
                name.assign(short_name, strnlen(short_name, sizeof symbol.N.ShortName));
            } else if (symbol.N.Name.Long < strings.size()) {
                const char* long_name = strings.data() + symbol.N.Name.Long;
                name.assign(long_name, strnlen(long_name, strings.size() - symbol.N.Name.Long));
            }
            if (!name.empty()) {
                const std::uintptr_t start = base + section.VirtualAddress;
                symbols.push_back(
                    {start + symbol.Value, start + section.Misc.VirtualSize, std::move(name)});
            }
        }
        i += aux;
    }
    std::ranges::sort(symbols, {}, &Symbol::address);
    return symbols;
}

// The function of the executable that holds `address`, or nullptr.
const Symbol* find_symbol(const std::vector<Symbol>& symbols, std::uintptr_t address) {
    auto after = std::ranges::upper_bound(symbols, address, {}, &Symbol::address);
    if (after == symbols.begin()) {
        return nullptr;
    }
    const Symbol& symbol = *std::prev(after);
    return address < symbol.section_end ? &symbol : nullptr;
}

// A path from the debug information, with forward slashes, relative to the project root when it
// lies below it. Wine names a file of the host that was built on a host path on drive Z:, the
// host's root folder, or, without such a drive, as "\\?\unix" and the host path.
std::string source_file(std::wstring_view wide) {
    std::string file = base::win32::narrow(wide);
    std::ranges::replace(file, '\\', '/');
    const std::string_view root = QUIMBREL_SOURCE_ROOT;
    if (root.starts_with('/')) {
        if (file.starts_with("//?/unix/")) {
            file.erase(0, 8);
        } else if (file.size() >= 2 && file[1] == ':') {
            file.erase(0, 2);
        }
    }
    return relative_to_root(file, root);
}

// What the process knows to resolve addresses with: the executable's symbols, and DbgHelp.
class Resolver {
  public:
    Resolver() : symbols_(load_symbols()) {
        (void)SymSetOptions(SYMOPT_UNDNAME | SYMOPT_LOAD_LINES | SYMOPT_DEFERRED_LOADS |
                            SYMOPT_FAIL_CRITICAL_ERRORS | SYMOPT_NO_PROMPTS);
        dbghelp_ = SymInitializeW(GetCurrentProcess(), nullptr, TRUE) != FALSE;
    }

    /// Loaded at the first fatal error; never destroyed, since a fatal error may be reported on
    /// any thread while the process ends.
    static Resolver& instance() {
        static Resolver* const resolver = std::make_unique<Resolver>().release();
        return *resolver;
    }

    /// The frames of `trace`, innermost first.
    std::vector<TraceFrame> resolve(const boost::stacktrace::stacktrace& trace) {
        // DbgHelp is not thread-safe: one trace is resolved at a time.
        const std::lock_guard lock(mutex_);
        std::vector<TraceFrame> frames;
        frames.reserve(trace.size());
        for (const boost::stacktrace::frame& frame : trace) {
            frames.push_back(resolve(reinterpret_cast<std::uintptr_t>(frame.address())));
        }
        return frames;
    }

  private:
    TraceFrame resolve(std::uintptr_t address) {
        TraceFrame frame;
        if (address == 0) {
            return frame;
        }
        // The address is where the frame returns to; the call itself lies just before it.
        const std::uintptr_t call = address - 1;
        TraceFunction f;
        if (const Symbol* symbol = find_symbol(symbols_, call); symbol != nullptr) {
            f.name = boost::core::demangle(symbol->name.c_str());
        } else if (dbghelp_) {
            f.name = dbghelp_name(call);
        }
        if (dbghelp_) {
            IMAGEHLP_LINEW64 line{};
            line.SizeOfStruct = sizeof line;
            DWORD displacement = 0;
            if (SymGetLineFromAddrW64(GetCurrentProcess(), call, &displacement, &line) &&
                line.FileName != nullptr) {
                f.file = source_file(line.FileName);
                f.line = line.LineNumber;
            }
        }
        if (!f.name.empty() || !f.file.empty()) {
            frame.functions.push_back(std::move(f));
        }
        return frame;
    }

    static std::string dbghelp_name(std::uintptr_t address) {
        constexpr ULONG MAX_NAME = 512;
        struct {
            SYMBOL_INFOW info;
            wchar_t rest[MAX_NAME];
        } symbol{};
        symbol.info.SizeOfStruct = sizeof(SYMBOL_INFOW);
        symbol.info.MaxNameLen = MAX_NAME;
        DWORD64 displacement = 0;
        if (!SymFromAddrW(GetCurrentProcess(), address, &displacement, &symbol.info)) {
            return {};
        }
        return base::win32::narrow(
            std::wstring_view(symbol.info.Name, std::min<ULONG>(symbol.info.NameLen, MAX_NAME)));
    }

    std::mutex mutex_;
    std::vector<Symbol> symbols_;
    bool dbghelp_ = false;
};

}  // namespace

std::vector<TraceFrame> capture_stack_trace() {
    const boost::stacktrace::stacktrace trace;
    return Resolver::instance().resolve(trace);
}

}  // namespace support
