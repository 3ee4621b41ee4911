/*
 * Turns mbsim's command line into a TSimOptions in two stages. One loop walks argv from left to
 * right, and each option either sets a field or appends a value block, live range or fault. A set
 * of checks then fills defaults and rejects combinations that cannot be served. Options that take
 * a value consume the next argument. The unit named by the most recent --unit is handed to the
 * value, live and fault parsers, so specs that name no unit attach to it. Help returns before the
 * checks, so "-h" needs no mode.
 */
#include "simoptions.h"

#include <algorithm>

namespace mbsim {

namespace {

// One string literal built from adjacent pieces; UsageText hands out this same pointer, which
// stays valid for the whole program.
const char* const Usage =
    "usage: mbsim (--tcp HOST:PORT | --rtu DEVICE [--baud N] [--parity N|E|O] [--data 5..8]\n"
    "             [--stop 1|2]) [options]\n"
    "  --tcp HOST:PORT        serve Modbus TCP (PORT 0 picks a free port)\n"
    "  --rtu DEVICE           serve Modbus RTU on a serial device (default 19200 8E1)\n"
    "  --unit N               unit identifier served, repeatable (default 1); values,\n"
    "                         live registers, exceptions and late answers after it that\n"
    "                         name no unit are its (before any --unit: every unit's)\n"
    "  --size N               coils, inputs and registers per table (default 10000)\n"
    "  --hr|--ir|--coil|--di [UNIT:]ADDR=VALUE[,VALUE...]   initial values; a register\n"
    "                         VALUE is a number or TYPE:VALUE[:ORDER] (u16 i16 u32 i32\n"
    "                         u64 i64 f32 f64 strN; abcd cdab badc dcba), e.g. f32:230.1\n"
    "  --live [UNIT:]ADDR[:COUNT]  holding registers that count up (UNIT needs COUNT)\n"
    "  --live-period MS       step of the live registers (default 500)\n"
    "  --control PORT         control channel on 127.0.0.1:PORT (0 picks a free port)\n"
    "  --exception [UNIT:]ADDR:CODE  exception answer for requests touching ADDR\n"
    "  --wrong-unit           answer with a wrong unit identifier\n"
    "  --bad-crc              answer with a broken CRC (RTU)\n"
    "  --silent               take requests and never answer them\n"
    "  --delay MS             answer MS milliseconds late\n"
    "  --truncate N           cut N bytes off the end of every answer\n"
    "  --drop-after N         close a connection at its request N+1 (TCP)\n"
    "  --late [UNIT:]ADDR:MS  answer the next request touching ADDR MS late (once)\n"
    "  --stream MS            never quiet: send foreign bytes every MS ms\n"
    "  --short N              read answers carry N data bytes fewer than asked\n"
    "  --replay FILE          answer as the device did in a webhmi capture (JSON Lines)\n"
    "  --pace-baud N          send RTU answers at the pace of N baud\n"
    "  --pace-bits N          bits per character for the pace (default 11)\n"
    "  --tls                  serve Modbus/TCP Security (TLS 1.2/1.3) instead of plain TCP,\n"
    "                         requiring a client certificate; with the next three\n"
    "  --tls-cert FILE        the simulator's certificate (PEM)\n"
    "  --tls-key FILE         its private key (PEM)\n"
    "  --tls-ca FILE          the CA the clients' certificates must chain to (PEM)\n"
    "  --tls-fault expired|wrong-ca  serve an expired certificate (re-issued by the CA,\n"
    "                         whose key --tls-ca-key names) or one of a CA of its own\n"
    "  --tls-ca-key FILE      the CA's private key, for --tls-fault expired\n"
    "  -v, --verbose          log every request on standard error\n"
    "  -h, --help             this text\n";

// Splits at the last colon, so a host that itself holds colons keeps all but the final one. A
// leading colon (an empty host) is rejected. The port goes through ParseNumber with 0..65535,
// where 0 is kept so a free port is picked.
void ParseTcp(const std::string& text, TSimOptions& options) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        throw TSimError("expected --tcp HOST:PORT, got '" + text + "'");
    }
    options.Host = text.substr(0, colon);
    options.Port = int(ParseNumber(text.substr(colon + 1), 0, 65535, "port"));
}

} // namespace

const char* UsageText() {
    return Usage;
}

TSimOptions ParseOptions(int argc, char** argv) {
    TSimOptions options;
    bool haveMode = false;
    // The unit the last --unit named: values, live registers, exceptions and late answers
    // that name no unit of their own are its; before any --unit, every unit's.
    int groupUnit = AllUnits;
    // Prefixes the current --unit to a spec with exactly unitlessColons colons, i.e. one that
    // names no unit. After --unit 3, "100:2" for --exception becomes "3:100:2", while "5:100:2"
    // already has two colons and is left alone. Before any --unit the text passes through
    // unchanged.
    auto grouped = [&](const std::string& text, size_t unitlessColons) {
        const auto colons = size_t(std::count(text.begin(), text.end(), ':'));
        return groupUnit == AllUnits || colons != unitlessColons
                   ? text
                   : std::to_string(groupUnit) + ":" + text;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Takes the argument after the option and advances i by reference, so the loop never sees
        // the value as an option; a missing value throws naming the option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw TSimError(option + " needs a value");
            }
            return argv[++i];
        };
        if (option == "-h" || option == "--help") {
            options.Help = true;
        } else if (option == "-v" || option == "--verbose") {
            options.Verbose = true;
        } else if (option == "--tcp" || option == "--rtu") {
            // Rejects a second --tcp or --rtu, whichever came first.
            if (haveMode) {
                throw TSimError("give one of --tcp and --rtu, once");
            }
            haveMode = true;
            options.Rtu = option == "--rtu";
            if (options.Rtu) {
                options.Device = value();
            } else {
                ParseTcp(value(), options);
            }
        } else if (option == "--baud") {
            options.Baud = int(ParseNumber(value(), 50, 4000000, "baud rate"));
        } else if (option == "--parity") {
            const std::string parity = value();
            if (parity != "N" && parity != "E" && parity != "O") {
                throw TSimError("--parity takes N, E or O");
            }
            // Only the first character is kept, and the check above limits it to N, E or O.
            options.Parity = parity[0];
        } else if (option == "--data") {
            options.DataBits = int(ParseNumber(value(), 5, 8, "data bits"));
        } else if (option == "--stop") {
            options.StopBits = int(ParseNumber(value(), 1, 2, "stop bits"));
        } else if (option == "--unit") {
            // Each --unit both adds a served unit and becomes the default unit for the value, live
            // and fault options that follow it.
            groupUnit = int(ParseNumber(value(), 0, 255, "unit"));
            options.Units.push_back(groupUnit);
        } else if (option == "--size") {
            options.Size = int(ParseNumber(value(), 1, 65536, "size"));
        } else if (option == "--hr" || option == "--ir" || option == "--coil" || option == "--di") {
            // The table name is the option without its leading dashes ("hr", "ir", "coil" or
            // "di"); groupUnit goes along for specs that name no unit.
            options.Values.push_back(
                ParseValueBlock(ParseTable(option.substr(2)), value(), groupUnit));
        } else if (option == "--live") {
            options.Live.push_back(ParseLiveRange(value(), groupUnit));
        } else if (option == "--live-period") {
            options.LivePeriodMs = int(ParseNumber(value(), 1, 3600000, "live period"));
        } else if (option == "--control") {
            options.ControlPort = int(ParseNumber(value(), 0, 65535, "control port"));
        } else if (option == "--exception" || option == "--late") {
            // Faults are kept as raw name/value strings, the name being the option without "--"
            // ("exception" or "late"). Their values are read elsewhere; here they only get the
            // unit prefix.
            options.Faults.emplace_back(option.substr(2), grouped(value(), 1));
        } else if (option == "--delay" || option == "--truncate" || option == "--drop-after" ||
                   option == "--stream" || option == "--short") {
            options.Faults.emplace_back(option.substr(2), value());
        } else if (option == "--wrong-unit" || option == "--bad-crc" || option == "--silent") {
            // These faults take no argument and are stored with the value "on".
            options.Faults.emplace_back(option.substr(2), "on");
        } else if (option == "--tls") {
            options.Tls = true;
        } else if (option == "--tls-cert") {
            options.TlsFiles.CertFile = value();
        } else if (option == "--tls-key") {
            options.TlsFiles.KeyFile = value();
        } else if (option == "--tls-ca") {
            options.TlsFiles.CaFile = value();
        } else if (option == "--tls-ca-key") {
            options.TlsFiles.CaKeyFile = value();
        } else if (option == "--tls-fault") {
            options.TlsFiles.Fault = value();
        } else if (option == "--replay") {
            options.Replay = value();
        } else if (option == "--pace-baud") {
            options.PaceBaud = int(ParseNumber(value(), 50, 4000000, "pace baud rate"));
        } else if (option == "--pace-bits") {
            options.PaceBits = int(ParseNumber(value(), 7, 12, "pace bits"));
        } else {
            // An unrecognised argument throws at once, even after -h, so a help request with a
            // misspelt option still fails.
            throw TSimError("unknown option '" + option + "'");
        }
    }
    // Help skips every check below, so "mbsim -h" works without a mode.
    if (options.Help) {
        return options;
    }
    if (!haveMode) {
        throw TSimError("give --tcp HOST:PORT or --rtu DEVICE");
    }
    // With no --unit the simulator serves unit 1.
    if (options.Units.empty()) {
        options.Units.push_back(1);
    }
    // Sorting and then removing adjacent duplicates leaves each unit once, in order, so front and
    // back below are the smallest and the largest.
    std::sort(options.Units.begin(), options.Units.end());
    options.Units.erase(std::unique(options.Units.begin(), options.Units.end()),
                        options.Units.end());
    // Unit 0 stays allowed on TCP; on RTU it is refused, together with anything above 247.
    if (options.Rtu && (options.Units.front() < 1 || options.Units.back() > 247)) {
        throw TSimError("RTU units are 1..247 (0 is the broadcast address)");
    }
    // A replay answers from the capture alone, so any fault option given together with --replay is
    // refused.
    if (!options.Replay.empty() && !options.Faults.empty()) {
        throw TSimError("--replay plays the faults of the capture; give no others");
    }
    // TLS is refused on RTU and needs all three files; CaKeyFile and Fault are not checked here.
    if (options.Tls && (options.Rtu || options.TlsFiles.CertFile.empty() ||
                        options.TlsFiles.KeyFile.empty() || options.TlsFiles.CaFile.empty())) {
        throw TSimError("--tls serves TCP and needs --tls-cert, --tls-key and --tls-ca");
    }
    // PaceBaud 0 means answers go out at once, so only a nonzero value is tied to RTU.
    if (options.PaceBaud != 0 && !options.Rtu) {
        throw TSimError("--pace-baud applies to RTU only");
    }
    return options;
}

} // namespace mbsim
