// A plain libmodbus polling loop, the reference bench_app compares the program's CPU
// with: it reads BLOCKS blocks of 125 holding registers of unit 1 (addresses 0, 125,
// 250, ...) one after the other, RATE reads per second (each read due at a fixed
// steady time, so the rate holds however long a read takes), for SECONDS, and prints
// how many reads it made and how many failed.
//
// Usage: bench_mbpoll HOST PORT BLOCKS RATE SECONDS
#include <modbus/modbus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr int kBlock = 125;

void Advance(timespec& At, long Nanoseconds) {
    At.tv_nsec += Nanoseconds;
    while (At.tv_nsec >= 1000000000L) {
        At.tv_nsec -= 1000000000L;
        ++At.tv_sec;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: bench_mbpoll HOST PORT BLOCKS RATE SECONDS\n");
        return 2;
    }
    const int blocks = std::atoi(argv[3]);
    const double rate = std::atof(argv[4]);
    const double seconds = std::atof(argv[5]);
    if (blocks < 1 || rate <= 0 || seconds <= 0) {
        std::fprintf(stderr, "bench_mbpoll: BLOCKS, RATE and SECONDS must be positive\n");
        return 2;
    }
    modbus_t* ctx = modbus_new_tcp(argv[1], std::atoi(argv[2]));
    if (ctx == nullptr || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "bench_mbpoll: no connection\n");
        if (ctx != nullptr)
            modbus_free(ctx);
        return 1;
    }
    uint16_t registers[kBlock];
    const long period = static_cast<long>(1e9 / rate);
    const long reads = static_cast<long>(rate * seconds);
    long failed = 0;
    timespec due{};
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (long n = 0; n < reads; ++n) {
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
        const int address = static_cast<int>(n % blocks) * kBlock;
        if (modbus_read_registers(ctx, address, kBlock, registers) != kBlock)
            ++failed;
        Advance(due, period);
    }
    modbus_close(ctx);
    modbus_free(ctx);
    std::printf("reads %ld failed %ld\n", reads, failed);
    return failed == 0 ? 0 : 1;
}
