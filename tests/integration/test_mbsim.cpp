// The device simulator on TCP loopback, driven by libmodbus as an independent client.
#include "childprocess.h"
#include "mbsim_process.h"
#include "tempdir.h"
#include "waits.h"

#include <gtest/gtest.h>

#ifdef MBSIM_PATH

#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A libmodbus TCP client of one unit.
class TClient {
public:
    // Each client gets its own libmodbus context, set to the given unit. IsConnected reports
    // whether connect succeeded. The context exists even when it did not, so the destructor closes
    // and frees it either way.
    TClient(int port, int unit, int timeoutMs = 1000) : ctx_(modbus_new_tcp("127.0.0.1", port)) {
        modbus_set_slave(ctx_, unit);
        modbus_set_response_timeout(ctx_, 0, uint32_t(timeoutMs) * 1000);
        connected_ = modbus_connect(ctx_) == 0;
    }
    // Close comes before free, because modbus_free releases the context that modbus_close still
    // uses.
    ~TClient() {
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
    // A copy would share the same context and free it a second time.
    TClient(const TClient&) = delete;
    TClient& operator=(const TClient&) = delete;

    bool IsConnected() const { return connected_; }
    // Gives the raw context to the tests for the libmodbus calls TClient does not wrap: bits,
    // input registers, writes and raw requests.
    modbus_t* Get() const { return ctx_; }

    // Holding registers, or empty with the failure in LastError.
    std::vector<uint16_t> ReadHr(int address, int count) {
        // modbus_read_registers returns the number of registers read, or -1. Any other count
        // counts as a failure here. errno is copied at once because later library calls may
        // overwrite it. It then holds ETIMEDOUT, ECONNRESET or a Modbus exception such as
        // EMBXILADD.
        std::vector<uint16_t> values(static_cast<size_t>(count));
        if (modbus_read_registers(ctx_, address, count, values.data()) != count) {
            LastError = errno;
            return {};
        }
        return values;
    }

    // Only set on failure and never reset, so after a successful read it still holds the error of
    // an earlier one.
    int LastError = 0;

private:
    modbus_t* ctx_;
    bool connected_ = false;
};

class MbsimTest : public ::testing::Test {
protected:
    void Start(const std::vector<std::string>& args) {
        const std::string error = Sim.Start(MBSIM_PATH, args);
        ASSERT_EQ(error, "");
        ASSERT_NE(Sim.GetPort(), 0) << Sim.GetStartupLine();
    }
    // Only a simulator that is still running is stopped. A nonzero result from Stop means it did
    // not end cleanly on SIGTERM.
    void TearDown() override {
        if (Sim.IsRunning()) {
            EXPECT_EQ(Sim.Stop(), 0) << "mbsim did not stop cleanly on SIGTERM";
        }
    }

    TMbsimProcess Sim;
};

using Registers = std::vector<uint16_t>;

TEST_F(MbsimTest, ServesInitialValuesPerUnitAndKeepsWrites) {
    // Values before any --unit are every unit's (a --unit groups the values after it).
    Start({"--tcp", "127.0.0.1:0", "--hr", "10=100,200,300", "--ir", "5=42", "--coil", "3=1,0,1",
           "--unit", "1", "--unit", "247", "--hr", "247:10=7", "--di", "1:0=1"});
    // Each "--unit" creates a unit, so the two given, 1 and 247, must both be listed.
    EXPECT_NE(Sim.GetStartupLine().find("units 1,247"), std::string::npos) << Sim.GetStartupLine();

    TClient unit1(Sim.GetPort(), 1);
    ASSERT_TRUE(unit1.IsConnected());
    EXPECT_EQ(unit1.ReadHr(10, 3), (Registers{100, 200, 300}));
    uint16_t input = 0;
    ASSERT_EQ(modbus_read_input_registers(unit1.Get(), 5, 1, &input), 1);
    EXPECT_EQ(input, 42);
    uint8_t bits[3] = {};
    // modbus_read_bits reads coils 3 to 5. Each bit comes back as one byte holding 0 or 1.
    ASSERT_EQ(modbus_read_bits(unit1.Get(), 3, 3, bits), 3);
    EXPECT_EQ(std::vector<uint8_t>(bits, bits + 3), (std::vector<uint8_t>{1, 0, 1}));
    ASSERT_EQ(modbus_read_input_bits(unit1.Get(), 0, 1, bits), 1);
    EXPECT_EQ(bits[0], 1);

    // Single and multiple register writes both return the count written. The block at 9990 to 9992
    // still fits the memory, while the read of 9999 to 10000 below does not.
    ASSERT_EQ(modbus_write_register(unit1.Get(), 11, 555), 1);
    const uint16_t many[] = {1, 2, 3};
    ASSERT_EQ(modbus_write_registers(unit1.Get(), 9990, 3, many), 3);
    EXPECT_EQ(unit1.ReadHr(10, 3), (Registers{100, 555, 300}));
    EXPECT_EQ(unit1.ReadHr(9990, 3), (Registers{1, 2, 3}));
    EXPECT_EQ(Sim.Control("get hr 1 11"), "555");

    // Values given without a unit go to every unit, yet each unit has a memory of its own.
    TClient unit247(Sim.GetPort(), 247);
    // Unit 247's own "247:10=7" replaces register 10 only. Registers 11 and 12 keep the shared 200
    // and 300, and unit 1's write of 555 to register 11 does not reach unit 247.
    EXPECT_EQ(unit247.ReadHr(10, 3), (Registers{7, 200, 300}));
    // The discrete input was given as "1:0=1", for unit 1 only, so unit 247 reads 0.
    EXPECT_EQ(Sim.Control("get di 247 0"), "0");

    // Beyond the memory and for an unknown unit the simulator behaves like a device.
    EXPECT_TRUE(unit1.ReadHr(9999, 2).empty());
    EXPECT_EQ(unit1.LastError, EMBXILADD);
    // A shorter time limit keeps the wait for an answer that never comes down to 300 ms.
    TClient unit5(Sim.GetPort(), 5, 300);
    EXPECT_TRUE(unit5.ReadHr(0, 1).empty());
    EXPECT_EQ(unit5.LastError, ETIMEDOUT) << "an unknown unit gets no answer";
}

TEST_F(MbsimTest, TypedValuesTakeTheirRegistersInEachOrder) {
    // 0x11223344 as u32, 230.1 as f32, a 64-bit value whose bytes all differ, a string.
    Start({"--tcp", "127.0.0.1:0", "--hr", "0=u32:287454020,u32:287454020:cdab", "--hr",
           "4=u32:287454020:badc,u32:287454020:dcba", "--ir",
           "0=f32:230.1,f32:230.1:cdab,f32:230.1:badc,f32:230.1:dcba", "--hr",
           "10=u64:1234605616436508552,i64:-2:cdab,i16:-2,str5:AB:abcd", "--hr", "24=str5:PUMP",
           "--hr", "30=str4:PUMP:dcba", "--control", "0"});
    TClient client(Sim.GetPort(), 1);
    ASSERT_TRUE(client.IsConnected());
    // 0x11223344 in its four orders. abcd gives 0x1122 0x3344, cdab swaps the registers, badc
    // swaps the bytes within each register (0x2211 0x4433), and dcba does both (0x4433 0x2211).
    EXPECT_EQ(client.ReadHr(0, 8),
              (Registers{0x1122, 0x3344, 0x3344, 0x1122, 0x2211, 0x4433, 0x4433, 0x2211}));
    uint16_t ir[8] = {};
    ASSERT_EQ(modbus_read_input_registers(client.Get(), 0, 8, ir), 8);
    // libmodbus's own decoders of the four orders.
    EXPECT_FLOAT_EQ(modbus_get_float_abcd(ir), 230.1f);
    EXPECT_FLOAT_EQ(modbus_get_float_cdab(ir + 2), 230.1f);
    EXPECT_FLOAT_EQ(modbus_get_float_badc(ir + 4), 230.1f);
    EXPECT_FLOAT_EQ(modbus_get_float_dcba(ir + 6), 230.1f);
    // 0x1122334455667788, then -2 with its registers reversed, -2 as i16, "AB" + NUL.
    EXPECT_EQ(client.ReadHr(10, 12), (Registers{0x1122, 0x3344, 0x5566, 0x7788, 0xFFFE, 0xFFFF,
                                                0xFFFF, 0xFFFF, 0xFFFE, 0x4142, 0, 0}));
    // "PUMP" as str5 takes three registers: 'P','U' = 0x5055, 'M','P' = 0x4D50, and the fifth
    // byte, a NUL, pads the last one. With dcba the four bytes come reversed, P M U P, giving
    // 0x504D 0x5550.
    EXPECT_EQ(client.ReadHr(24, 3), (Registers{0x5055, 0x4D50, 0}));
    EXPECT_EQ(client.ReadHr(30, 2), (Registers{0x504D, 0x5550}));
    // The control channel takes typed values too.
    ASSERT_EQ(Sim.Control("set hr 1 40 f32:-1.5 u16:7"), "OK");
    // -1.5 as an IEEE 754 float is 0xBFC00000, so it fills registers 40 and 41 with 49088 and 0.
    // The u16 7 then follows in register 42.
    EXPECT_EQ(Sim.Control("get hr 1 40 3"), "49088 0 7");
    // Each bad line breaks a different rule: a value out of range for its type (65536, -32769), an
    // unknown type, an order other than the four, a string longer than its length, or a fraction
    // for an integer.
    for (const char* bad :
         {"set hr 1 40 u16:65536", "set hr 1 40 i16:-32769", "set hr 1 40 x8:1",
          "set hr 1 40 f32:1:abdc", "set hr 1 40 str2:ABC", "set hr 1 40 u32:1.5"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Sim.Control(bad).rfind("ERR", 0), 0u);
    }
}

TEST_F(MbsimTest, UnitGroupsTheValuesThatFollowIt) {
    Start({"--tcp",  "127.0.0.1:0", "--hr",        "0=9",  "--unit",    "1",    "--hr",
           "1=11",   "--unit",      "2",           "--hr", "1=22",      "--ir", "3=f32:1.5",
           "--coil", "0=1",         "--exception", "7:4",  "--control", "0"});
    // Register 0 (9) was given before any "--unit" and so is both units'. Register 1 holds each
    // unit's own value.
    EXPECT_EQ(Sim.Control("get hr 1 0 2"), "9 11");
    EXPECT_EQ(Sim.Control("get hr 2 0 2"), "9 22");
    EXPECT_EQ(Sim.Control("get ir 1 3 2"), "0 0");
    // f32 1.5 is 0x3FC00000, so unit 2 holds 16320 and 0. The ir, coil and exception values after
    // "--unit 2" are unit 2's only, which leaves unit 1 with zeros.
    EXPECT_EQ(Sim.Control("get ir 2 3 2"), "16320 0");
    EXPECT_EQ(Sim.Control("get coil 1 0"), "0");
    EXPECT_EQ(Sim.Control("get coil 2 0"), "1");
    TClient unit1(Sim.GetPort(), 1), unit2(Sim.GetPort(), 2);
    EXPECT_EQ(unit1.ReadHr(7, 1).size(), 1u) << "the exception is unit 2's";
    EXPECT_TRUE(unit2.ReadHr(7, 1).empty());
    // Exception code 4 reaches libmodbus as EMBXSFAIL.
    EXPECT_EQ(unit2.LastError, EMBXSFAIL);
}

TEST_F(MbsimTest, AnswersExceptionsForFaultyAddressesUntilCleared) {
    Start({"--tcp", "127.0.0.1:0", "--exception", "20:2"});
    TClient client(Sim.GetPort(), 1);
    ASSERT_TRUE(client.IsConnected());

    // Registers 0 to 19 end just before the faulty address 20. The read of 18 to 22 covers it and
    // gets exception 2.
    EXPECT_EQ(client.ReadHr(0, 20).size(), 20u) << "the range ends before the faulty address";
    EXPECT_TRUE(client.ReadHr(18, 5).empty());
    EXPECT_EQ(client.LastError, EMBXILADD);
    EXPECT_EQ(modbus_write_register(client.Get(), 20, 1), -1);
    EXPECT_EQ(errno, EMBXILADD);

    // A fault line may name its unit first: unit 1, address 30, code 4.
    ASSERT_EQ(Sim.Control("fault exception 1:30:4"), "OK");
    EXPECT_TRUE(client.ReadHr(30, 1).empty());
    EXPECT_EQ(client.LastError, EMBXSFAIL);

    ASSERT_EQ(Sim.Control("clear"), "OK");
    // "clear" also removes the exception given at the start: 18 to 30 (13 registers) now takes in
    // both 20 and 30.
    EXPECT_EQ(client.ReadHr(18, 13).size(), 13u);
}

TEST_F(MbsimTest, ControlChannelChangesMemoryAtRunTimeAndRefusesBadLines) {
    Start({"--tcp", "127.0.0.1:0", "--unit", "3"});
    TClient client(Sim.GetPort(), 3);
    ASSERT_TRUE(client.IsConnected());

    // Values may be written in hex, and -1 is stored as 0xFFFF, which "get" prints as 65535.
    ASSERT_EQ(Sim.Control("set hr 3 40 1 0x102 -1"), "OK");
    EXPECT_EQ(client.ReadHr(40, 3), (Registers{1, 0x102, 0xFFFF}));
    ASSERT_EQ(Sim.Control("set coil 3 7 1"), "OK");
    uint8_t bit = 0;
    ASSERT_EQ(modbus_read_bits(client.Get(), 7, 1, &bit), 1);
    EXPECT_EQ(bit, 1);
    // A write over Modbus shows up on the control channel: both reach the same memory.
    ASSERT_EQ(modbus_write_register(client.Get(), 41, 99), 1);
    EXPECT_EQ(Sim.Control("get hr 3 40 3"), "1 99 65535");

    for (const char* bad :
         {"set hr 1 0 5", "set hr 3 9999 1 2", "set coil 3 0 2", "set hr 3 0 70000", "get xx 3 0",
          "fault delay", "fault bad-crc", "fault exception 3:1:99", "frobnicate", ""}) {
        // A refused line's reply starts with "ERR ". Unit 1 does not exist here, since only
        // "--unit 3" was given.
        EXPECT_EQ(Sim.Control(bad).rfind("ERR ", 0), 0u) << bad;
    }
    // A refused line changes nothing and the channel stays usable.
    EXPECT_EQ(Sim.Control("get hr 3 0 1"), "0");
    EXPECT_EQ(client.ReadHr(40, 1), (Registers{1}));
}

TEST_F(MbsimTest, ServesClientsConcurrentlyAndOutlivesAClosedOne) {
    Start({"--tcp", "127.0.0.1:0", "--hr", "0=11"});
    auto first = std::make_unique<TClient>(Sim.GetPort(), 1);
    TClient second(Sim.GetPort(), 1);
    ASSERT_TRUE(first->IsConnected());
    ASSERT_TRUE(second.IsConnected());
    EXPECT_EQ(first->ReadHr(0, 1), (Registers{11}));
    EXPECT_EQ(second.ReadHr(0, 1), (Registers{11}));

    // Closing one connection must leave the other connection's session usable.
    first.reset();
    EXPECT_EQ(second.ReadHr(0, 1), (Registers{11}));

    std::vector<std::thread> threads;
    std::vector<int> good(4, 0);
    // Each thread writes and reads back its own register, 100 + t, and counts only in its own
    // element of good. The values from 0 to 49 leave 49 in all four registers.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t, &good] {
            TClient client(Sim.GetPort(), 1);
            for (int i = 0; i < 50 && client.IsConnected(); ++i) {
                const auto address = uint16_t(100 + t);
                if (modbus_write_register(client.Get(), address, uint16_t(i)) == 1 &&
                    client.ReadHr(address, 1) == Registers{uint16_t(i)}) {
                    ++good[size_t(t)];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(good, (std::vector<int>{50, 50, 50, 50}));
    EXPECT_EQ(Sim.Control("get hr 1 100 4"), "49 49 49 49");
}

TEST_F(MbsimTest, DropAfterClosesTheConnectionAtTheNextRequest) {
    // The count starts again with each connection. Two reads are answered, and at the third
    // request the connection is closed, which libmodbus reports as ECONNRESET.
    Start({"--tcp", "127.0.0.1:0", "--drop-after", "2"});
    for (int connection = 0; connection < 2; ++connection) {
        TClient client(Sim.GetPort(), 1);
        ASSERT_TRUE(client.IsConnected());
        EXPECT_EQ(client.ReadHr(0, 1).size(), 1u);
        EXPECT_EQ(client.ReadHr(0, 1).size(), 1u);
        EXPECT_TRUE(client.ReadHr(0, 1).empty()) << "connection " << connection;
        EXPECT_EQ(client.LastError, ECONNRESET);
    }
    // 0 switches the fault off, so even a third and fourth read on one connection are answered.
    EXPECT_EQ(Sim.Control("fault drop-after 0"), "OK");
    TClient client(Sim.GetPort(), 1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(client.ReadHr(0, 1).size(), 1u);
    }
}

TEST_F(MbsimTest, FaultsBreakTheAnswersAsConfigured) {
    Start({"--tcp", "127.0.0.1:0"});
    struct Case {
        const char* fault;
        int length; // of the whole answer, -1 when none comes in time
        int unit;   // in the answer
    };
    const Case cases[] = {
        {"clear", 17, 1},
        {"fault wrong-unit on", 17, 2},
        {"fault truncate 1", -1, 0},
        {"fault truncate 1000", -1, 0},
        {"fault delay 1000", -1, 0},
        {"fault short 2", 15, 1}, // one register fewer, a sound frame
        {"fault late 2:1000", -1, 0},
        {"fault late 9:1000", 17, 1}, // another address: answered at once
        {"fault silent on", -1, 0},   // taken, never answered, the connection stays
        {"fault silent off", 17, 1},
    };
    // Read 4 holding registers from address 0 of unit 1.
    const uint8_t request[] = {1, MODBUS_FC_READ_HOLDING_REGISTERS, 0, 0, 0, 4};
    for (const Case& c : cases) {
        // Each case starts from "clear", so only the fault of that case is active.
        ASSERT_EQ(Sim.Control("clear"), "OK");
        ASSERT_EQ(Sim.Control(c.fault), "OK");
        // A fresh connection each time: a late or cut answer leaves the old one out of step.
        TClient client(Sim.GetPort(), 1, 300);
        ASSERT_TRUE(client.IsConnected());
        // The raw request is unit, function, address and count (6 bytes). libmodbus puts a 6-byte
        // header before it, giving 12.
        ASSERT_EQ(modbus_send_raw_request(client.Get(), request, sizeof request), 12);
        uint8_t answer[MODBUS_TCP_MAX_ADU_LENGTH] = {};
        const int length = modbus_receive_confirmation(client.Get(), answer);
        // A sound answer to 4 registers is 17 bytes: a 7-byte header (ending in the unit) plus
        // function, byte count and 8 data bytes. The "late 2" case catches this read of addresses
        // 0 to 3, while "late 9" lies outside it.
        EXPECT_EQ(length, c.length) << c.fault;
        if (c.length < 0) {
            EXPECT_EQ(errno, ETIMEDOUT) << c.fault;
        } else {
            EXPECT_EQ(answer[6], c.unit) << c.fault;
            // The low byte of the length field counts the bytes after it: 17 - 6 = 11. The byte
            // count is 17 - 9 = 8. "short 2" gives 15, 9 and 6.
            EXPECT_EQ(answer[5], c.length - 6) << c.fault; // the length field fits
            EXPECT_EQ(answer[8], c.length - 9) << c.fault; // and the byte count too
        }
    }
}

TEST_F(MbsimTest, LateAnswerComesOnceAfterItsDelay) {
    Start({"--tcp", "127.0.0.1:0", "--hr", "4=7,8", "--late", "5:500"});
    TClient client(Sim.GetPort(), 1, 250);
    ASSERT_TRUE(client.IsConnected());
    // Registers 0 and 1 are outside the late address 5, so this read is answered at once.
    EXPECT_EQ(client.ReadHr(0, 2), (Registers{0, 0})) << "other addresses are not late";
    const uint8_t request[] = {1, MODBUS_FC_READ_HOLDING_REGISTERS, 0, 4, 0, 2};
    ASSERT_EQ(modbus_send_raw_request(client.Get(), request, sizeof request), 12);
    uint8_t answer[MODBUS_TCP_MAX_ADU_LENGTH] = {};
    EXPECT_EQ(modbus_receive_confirmation(client.Get(), answer), -1); // not within 250 ms
    EXPECT_EQ(errno, ETIMEDOUT);
    modbus_set_response_timeout(client.Get(), 1, 0);
    // With a 1 s limit the delayed answer still arrives: 9 header and count bytes plus 4 data
    // bytes. The low bytes of the two registers sit at 10 and 12.
    ASSERT_EQ(modbus_receive_confirmation(client.Get(), answer), 13); // but it comes
    EXPECT_EQ(answer[10], 7);
    EXPECT_EQ(answer[12], 8);
    // Once only: the next read of the same registers is answered at once.
    modbus_set_response_timeout(client.Get(), 0, 250000);
    EXPECT_EQ(client.ReadHr(4, 2), (Registers{7, 8}));
}

TEST_F(MbsimTest, StreamKeepsTheLinkBusyUntilSwitchedOff) {
    Start({"--tcp", "127.0.0.1:0", "--stream", "2"});
    // A plain socket is used because nothing is sent: the stream comes unasked. SOCK_CLOEXEC keeps
    // it out of any child process.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(Sim.GetPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Bytes arrive without a request, again and again.
    auto receive = [fd](int timeoutMs) {
        std::vector<uint8_t> got;
        pollfd p{fd, POLLIN, 0};
        uint8_t buffer[4096];
        // Collects bytes until 64 have come, the peer closes, or a whole wait of timeoutMs brings
        // nothing. An empty result means the line was quiet for one full wait.
        while (poll(&p, 1, timeoutMs) > 0) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            got.insert(got.end(), buffer, buffer + n);
            if (got.size() >= 64)
                break;
        }
        return got;
    };
    const auto burst = receive(1000);
    ASSERT_GE(burst.size(), 64u);
    EXPECT_EQ(burst[0], 0xFF);
    ASSERT_EQ(Sim.Control("fault stream 0"), "OK");
    // What was on the way arrives; then the line falls quiet.
    WaitUntil([&] { return receive(50).empty(); });
    EXPECT_TRUE(receive(200).empty()) << "quiet once switched off";
    close(fd);
}

TEST_F(MbsimTest, LiveRegistersCountUp) {
    Start({"--tcp", "127.0.0.1:0", "--live", "100:2", "--live-period", "20"});
    TClient client(Sim.GetPort(), 1);
    const auto first = client.ReadHr(100, 2);
    ASSERT_EQ(first.size(), 2u);
    std::vector<uint16_t> later;
    // Reads until the values change, as the simulator steps them every 20 ms.
    WaitUntil([&] {
        later = client.ReadHr(100, 2);
        return later != first;
    });
    ASSERT_EQ(later.size(), 2u);
    EXPECT_NE(later, first);
    EXPECT_EQ(later[0], later[1]) << "both registers step together";
    EXPECT_EQ(client.ReadHr(102, 1), (Registers{0})) << "only the given count is live";
}

// A capture taken by webhmi, played to another client (libmodbus, with transaction
// identifiers of its own): the recorded answer after the recorded latency, no answer
// where the device gave none, the recorded refusal; the last line again after the end.
TEST_F(MbsimTest, ReplayPlaysACaptureToAnyClient) {
    TTempDir dir;
    // All three lines record the same read of registers 4 and 5 of unit 1, the one ReadHr(4, 2)
    // sends. They are played in order: an answer after 300 ms, no answer, then exception 2.
    const std::string head = R"({"time":"2024-05-02T14:03:21.250+02:00","port":"TCP 10.0.0.9:502",)"
                             R"("station":1,"request":"000100000006010300040002",)";
    dir.Write("field.jsonl",
              head +
                  R"("answer":"00010000000701030400070008","latency_ms":300,"outcome":"ok"})"
                  "\n" +
                  head +
                  R"("answer":"","latency_ms":null,"outcome":"timeout"})"
                  "\n" +
                  head +
                  R"("answer":"000100000003018302","latency_ms":0.5,"outcome":"exception 2"})"
                  "\n");
    Start({"--tcp", "127.0.0.1:0", "--replay", dir.File("field.jsonl")});
    EXPECT_NE(Sim.GetStartupLine().find(" replay 3 exchanges"), std::string::npos);
    TClient client(Sim.GetPort(), 1, 1000);
    ASSERT_TRUE(client.IsConnected());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.ReadHr(4, 2), (Registers{7, 8}));
    // The recorded latency of 300 ms is kept, so at least 250 ms must pass.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    // 300 ms suffices for the exchange recorded as a time-out, where nothing comes.
    modbus_set_response_timeout(client.Get(), 0, 300000);
    EXPECT_TRUE(client.ReadHr(4, 2).empty());
    EXPECT_EQ(client.LastError, ETIMEDOUT);
    EXPECT_TRUE(client.ReadHr(4, 2).empty());
    EXPECT_EQ(client.LastError, EMBXILADD);
    EXPECT_EQ(Sim.Control("replay"), "replayed 3 of 3, finished");
    // After the last line the replay repeats it, so the refusal comes again.
    EXPECT_TRUE(client.ReadHr(4, 2).empty());
    EXPECT_EQ(client.LastError, EMBXILADD);
    // A request the capture does not hold: no answer.
    EXPECT_TRUE(client.ReadHr(5, 2).empty());
    EXPECT_EQ(client.LastError, ETIMEDOUT);
}

// A capture the simulator cannot play is refused at the start with the reason.
TEST(MbsimReplayOptions, AreCheckedAtTheStart) {
    TTempDir dir;
    dir.Write("bad.jsonl", "\n{\"time\":\"2024-05-02T14:03:21+00:00\",\"port\":\"TCP\"}\n");
    dir.Write("rtu.jsonl", R"({"time":"2024-05-02T14:03:21+00:00","port":"RTU /dev/x",)"
                           R"("request":"01","answer":"","outcome":"timeout"})"
                           "\n");
    const struct {
        std::vector<std::string> Args;
        const char* Error;
    } cases[] = {
        {{"--replay", dir.File("bad.jsonl")}, "bad.jsonl line 2: no \"request\""},
        {{"--replay", dir.File("rtu.jsonl")}, "rtu.jsonl holds no TCP exchanges"},
        {{"--replay", dir.File("none.jsonl")}, "cannot read the capture"},
        {{"--replay", dir.File("rtu.jsonl"), "--delay", "5"}, "give no others"},
    };
    // Each case must end the simulator on its own within 5 s with exit code 2 and the reason in
    // its output. It runs as a plain child process, with its output in a log file per case named
    // by its position.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Error);
        std::vector<std::string> args{MBSIM_PATH, "--tcp", "127.0.0.1:0"};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        TChildProcess sim;
        const std::string log = dir.File("log-" + std::to_string(&c - cases));
        ASSERT_EQ(sim.Start(args, {}, log), "");
        ASSERT_TRUE(sim.WaitExit(5000));
        EXPECT_EQ(sim.ExitCode(), 2);
        // dir.Read takes a name inside the temporary directory, so the directory path and its
        // separator are cut off.
        const std::string output = dir.Read(log.substr(dir.Path().size() + 1));
        EXPECT_NE(output.find(c.Error), std::string::npos) << output;
    }
}

} // namespace

#else

// Without MBSIM_PATH the simulator was not built, and the suite reports this one skipped test
// instead of passing silently.
TEST(MbsimTest, NeedsTheSimulator) {
    GTEST_SKIP() << "mbsim is not built (WEBHMI_BUILD_TOOLS)";
}

#endif
