# Debian packages the build and the tests need, and a helper that installs the missing ones.
# Sourced by scripts/test, scripts/demo and scripts/package-test.

QUIMBREL_PACKAGES=(
  g++ cmake ninja-build pkg-config
  libfmt-dev libspdlog-dev libboost-stacktrace-dev libgcc-12-dev libcli11-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev librsvg2-bin
  # The certificate's print test: Chromium prints report.html, pdftotext and pdftoppm read the
  # PDF back, DejaVu gives the page its font.
  chromium poppler-utils fonts-dejavu-core
  # The records: SQLite and libpq to build against; a PostgreSQL server (and openssl for its TLS
  # certificate) for the tests of a lab's records, started in a folder of the build.
  libsqlite3-dev libpq-dev postgresql postgresql-common openssl
)

# What scripts/package-test needs besides the build: CPack's .deb generator takes the runtime
# dependencies from dpkg-shlibdeps, which needs file(1) to find the executables; binutils and
# xz-utils strip the programs and give them their MiniDebugInfo; lintian checks the packages;
# man-db renders the installed manual pages.
QUIMBREL_PACKAGING_PACKAGES=(dpkg-dev file binutils xz-utils lintian man-db)

# What the clang preset (scripts/test clang) needs besides the build: clang 16, which compiles
# against the same libstdc++, fmt, spdlog and Benchmark as g++.
QUIMBREL_CLANG_PACKAGES=(clang-16)

# What scripts/format-check and scripts/tidy need: clang-format and clang-tidy of the same
# version, pinned so that their output does not change with an upgrade of the machine.
QUIMBREL_FORMAT_PACKAGES=(clang-format-16)
QUIMBREL_TIDY_PACKAGES=(clang-tidy-16)

# What scripts/fuzz and scripts/valgrind-soak need besides the build: clang 16 with libFuzzer,
# the sanitizers' runtimes and llvm-symbolizer (clang 14 cannot compile the code base's
# std::expected), and Valgrind.
QUIMBREL_FUZZ_PACKAGES=(clang-16 libclang-rt-16-dev llvm-16)
QUIMBREL_VALGRIND_PACKAGES=(valgrind)

# What scripts/test-windows needs besides the build: the MinGW-w64 cross compiler (posix threads),
# Wine to run the tests, GoogleTest's sources to build it for Windows, Python for the
# end-to-end script, and the locale sources from which it makes a Russian locale of its own.
QUIMBREL_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine wine64 googletest python3 locales unzip)

# ensure_packages [extra package...]: installs what is missing when run as root; otherwise names
# the exact apt-get line and stops.
ensure_packages() {
  local wanted=("${QUIMBREL_PACKAGES[@]}" "$@") missing=() pkg
  for pkg in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing Debian packages: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
}
