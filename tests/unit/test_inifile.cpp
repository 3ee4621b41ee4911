#include "exception.h"
#include "inifile.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

class IniFileTest : public ::testing::Test {
protected:
    void Put(const std::string& text) { dir.Write("App.ini", text); }
    std::string Get() const { return dir.Read("App.ini"); }
    TTempDir dir;
    std::string path = dir.File("App.ini");
};

TEST_F(IniFileTest, MissingFileGivesDefaultsAndFirstWriteCreatesTheSection) {
    TIniFile ini(path);
    EXPECT_EQ(ini.ReadString("SETUP", "HTML", "app.html"), "app.html");
    EXPECT_EQ(ini.ReadInteger("SETUP", "BAUD", 57600), 57600);
    EXPECT_TRUE(ini.ReadBool("SETUP", "DEV", true));
    EXPECT_FALSE(fs::exists(path));

    ini.WriteString("SETUP", "COMDEV", "TCP");
    ini.WriteInteger("SETUP", "MODBUS_IP_PORT", 502);
    EXPECT_EQ(Get(), "[SETUP]\nCOMDEV=TCP\nMODBUS_IP_PORT=502\n");
}

TEST_F(IniFileTest, NamesMatchWithoutRegardToCaseAndValuesAreTrimmed) {
    Put("[setup]\ncomdev = TCP \nPos_Top=12\n");
    TIniFile ini(path);
    EXPECT_EQ(ini.ReadString("SETUP", "COMDEV", "RTU"), "TCP");
    EXPECT_EQ(ini.ReadInteger("SETUP", "POS_TOP", 0), 12);
    EXPECT_TRUE(ini.ValueExists("Setup", "ComDev"));
    EXPECT_FALSE(ini.ValueExists("OTHER", "COMDEV"));

    // Writing a key written in another case replaces that line, no duplicate.
    ini.WriteString("SETUP", "COMDEV", "???");
    EXPECT_EQ(Get(), "[setup]\nCOMDEV=???\nPos_Top=12\n");
}

TEST_F(IniFileTest, IntegersAndBooleans) {
    Put("[S]\na=-2147483648\nb=2147483648\nc=12x\nd=\ne= 7\nf=0x10\ng=+5\n"
        "t1=1\nt2=10\nf1=0\nf2=true\nf3=yes\nbe=\n");
    TIniFile ini(path);
    EXPECT_EQ(ini.ReadInteger("S", "a", 1), INT32_MIN);
    EXPECT_EQ(ini.ReadInteger("S", "b", 1), 1); // out of range
    EXPECT_EQ(ini.ReadInteger("S", "c", 1), 1);
    EXPECT_EQ(ini.ReadInteger("S", "d", 1), 1);
    EXPECT_EQ(ini.ReadInteger("S", "e", 1), 7);
    EXPECT_EQ(ini.ReadInteger("S", "f", 1), 1); // decimal only
    EXPECT_EQ(ini.ReadInteger("S", "g", 1), 5);
    EXPECT_TRUE(ini.ReadBool("S", "t1", false));
    EXPECT_TRUE(ini.ReadBool("S", "t2", false));
    EXPECT_FALSE(ini.ReadBool("S", "f1", true));
    EXPECT_FALSE(ini.ReadBool("S", "f2", true));
    EXPECT_FALSE(ini.ReadBool("S", "f3", true));
    EXPECT_TRUE(ini.ReadBool("S", "be", true)); // empty gives the default
}

TEST_F(IniFileTest, WritesKeepOtherSectionsCommentsAndLineEnds) {
    Put("; top comment\r\n[OTHER]\r\nX=1\r\n\r\n[SETUP]\r\n# note\r\nHTML=a.html\r\n\r\n"
        "[LAST]\r\nY=2\r\n");
    TIniFile ini(path);
    ini.WriteString("SETUP", "COMDEV", "RTU");  // new key: after the section's last line
    ini.WriteString("SETUP", "HTML", "b.html"); // existing key: replaced in place
    ini.WriteString("NEW", "K", "v");           // new section at the end
    EXPECT_EQ(Get(), "; top comment\r\n[OTHER]\r\nX=1\r\n\r\n[SETUP]\r\n# note\r\n"
                     "HTML=b.html\r\nCOMDEV=RTU\r\n\r\n[LAST]\r\nY=2\r\n\r\n[NEW]\r\nK=v\r\n");
}

// A file whose lines end differently (edited on two systems): a write changes only
// the line it writes. A line's own end stays, so a value that ends in a stray
// carriage return reads the same after any number of writes; added lines take the
// end of the file's first line.
TEST_F(IniFileTest, WritesLeaveEveryOtherLineAsItWas) {
    struct Case {
        const char* name;
        const char* before;
        const char* after;
    };
    const Case cases[] = {
        {"LF file, one CRLF line", "[SETUP]\nPAR=EVEN\r\nDEV=1\n",
         "[SETUP]\nPAR=EVEN\r\nDEV=1\nCOMDEV=TCP\n"},
        {"CRLF file, one LF line", "[SETUP]\r\nPAR=EVEN\nDEV=1\r\n",
         "[SETUP]\r\nPAR=EVEN\nDEV=1\r\nCOMDEV=TCP\r\n"},
        {"stray carriage returns", "[SETUP]\nPAR=EVEN\r\r\r\nCOMDEV=RTU\r\n",
         "[SETUP]\nPAR=EVEN\r\r\r\nCOMDEV=TCP\r\n"},
        {"no end after the last line", "[SETUP]\r\nPAR=EVEN",
         "[SETUP]\r\nPAR=EVEN\r\nCOMDEV=TCP\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Put(c.before);
        TIniFile ini(path);
        const std::string parity = ini.ReadString("SETUP", "PAR", "");
        for (int i = 0; i < 3; ++i)
            ini.WriteString("SETUP", "COMDEV", "TCP");
        EXPECT_EQ(Get(), c.after);
        EXPECT_EQ(ini.ReadString("SETUP", "PAR", ""), parity);
    }
}

TEST_F(IniFileTest, EveryWriteReadsTheFileAgainSoHandEditsSurvive) {
    TIniFile ini(path);
    ini.WriteString("SETUP", "A", "1");
    Put(Get() + "B=hand\n");
    ini.WriteString("SETUP", "C", "3");
    EXPECT_EQ(ini.ReadString("SETUP", "B", ""), "hand");
    EXPECT_EQ(Get(), "[SETUP]\nA=1\nB=hand\nC=3\n");
}

TEST_F(IniFileTest, FailedWriteRaisesAndLeavesNoTemporaryFile) {
    // A folder where the file should be: the rename fails even for root.
    fs::create_directory(path);
    TIniFile ini(path);
    EXPECT_THROW(ini.WriteString("SETUP", "A", "2"), Exception);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);

    TIniFile nowhere(dir.File("missing/App.ini"));
    EXPECT_THROW(nowhere.WriteString("SETUP", "A", "2"), Exception);
}
