// A peer process for the region protocol tests: attaches to a region, runs a few commands, and
// releases it.
//
//   region_peer NAME SIZE COMMAND...
//     set:OFFSET:VALUE   write one byte
//     get:OFFSET         print "OFFSET=VALUE"
//     size               print "size=BYTES"
//     created            print "created=1" when this process created the region, else "created=0"
//     hold               print "ready", then hold the region until standard input ends
//     cycle:N:OFFSET     detach and attach again N times, printing "min=.. max=.." of the byte
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "base/panic.h"
#include "ulvlibsh/region.h"

namespace {

using ulvlibsh::detail::Region;

std::uint8_t& byte_at(const Region& region, unsigned long offset) {
    return *reinterpret_cast<std::uint8_t*>(region.base() + offset);
}

int run(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: region_peer NAME SIZE COMMAND...\n";
        return 2;
    }
    const std::string name = argv[1];
    const std::uint64_t size = std::stoull(argv[2]);
    std::optional<Region> region(Region::open(name, size));
    for (int i = 3; i < argc; ++i) {
        const std::string cmd = argv[i];
        if (cmd.starts_with("set:")) {
            const auto colon = cmd.find(':', 4);
            byte_at(*region, std::stoul(cmd.substr(4, colon - 4))) =
                static_cast<std::uint8_t>(std::stoul(cmd.substr(colon + 1)));
        } else if (cmd.starts_with("get:")) {
            const unsigned long offset = std::stoul(cmd.substr(4));
            std::cout << offset << "=" << int{byte_at(*region, offset)} << std::endl;
        } else if (cmd == "size") {
            std::cout << "size=" << region->size() << std::endl;
        } else if (cmd == "created") {
            std::cout << "created=" << (region->created() ? 1 : 0) << std::endl;
        } else if (cmd == "hold") {
            std::cout << "ready" << std::endl;
            std::string ignored;
            while (std::getline(std::cin, ignored)) {
            }
        } else if (cmd.starts_with("cycle:")) {
            const auto colon = cmd.find(':', 6);
            const unsigned long n = std::stoul(cmd.substr(6, colon - 6));
            const unsigned long offset = std::stoul(cmd.substr(colon + 1));
            int lo = 255;
            int hi = 0;
            for (unsigned long k = 0; k < n; ++k) {
                region.reset();
                region.emplace(Region::open(name, size));
                lo = std::min(lo, int{byte_at(*region, offset)});
                hi = std::max(hi, int{byte_at(*region, offset)});
            }
            std::cout << "min=" << lo << " max=" << hi << std::endl;
        } else {
            std::cerr << "unknown command " << cmd << "\n";
            return 2;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    base::exit_process(base::run_main([&] { return run(argc, argv); }));
}
