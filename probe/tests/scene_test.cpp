// The scene header checks: identification and the scene-file object's open on crafted headers, and the texts of the
// open failures.
#include <unistd.h>

#include <gtest/gtest.h>

#include "HyperFile.h"
#include "SceneHeader.h"
#include "TempDir.h"
#include "VersionProbe.h"

using probe::HyperFile;
using probe_test::Bytes;
using probe_test::TempDir;

namespace {

// Joins magic, the ident C4D6 and rest without checking lengths. With a four-character magic the
// ident sits at offset 4 and rest starts at offset 8, so a call without rest gives an 8-byte
// header.
std::vector<uint8_t> Header(const std::string& magic, const std::vector<uint8_t>& rest = {}) {
    std::vector<uint8_t> bytes = Bytes(magic + "C4D6");
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
}

// Each row goes through both the identification and a full open. The two short QC4D rows expect
// different answers: eight bytes are enough to be identified, but the open fails because the
// version or the flag is missing.
TEST(SceneHeader, IdentificationAndOpenAgreeOnEveryHeaderForm) {
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        int identified;
        int32_t error;  // of the scene-file object's open; 0 when it opens
        // Only QC4D rows carry a version, signed and big-endian after the ident: 00 00 4E 20 is
        // 0x4E20, or 20000, and FF FF FF FF is -1. The 12-byte row still expects 20000, so the
        // version is kept even though the open then fails.
        int32_t version;
        // Expected as 0 or 1, not as the raw byte: 0x80 in the header reads back as 1.
        uint8_t realsFlag;
    } cases[] = {
        {"XC4D", Header("XC4D"), 1, 0, 6000, 1},
        {"6C4D", Header("6C4D"), 1, 0, 6000, 1},
        {"AC4D", Header("AC4D"), 1, 0, 6000, 1},
        {"8C4D", Header("8C4D"), 1, 0, 6000, 1},
        {"YC4D stores 64-bit reals", Header("YC4D"), 1, 0, 6000, 0},
        {"trailing junk", Header("XC4D", Bytes("whatever follows")), 1, 0, 6000, 1},
        {"QC4D with version and flag", Header("QC4D", {0x00, 0x00, 0x4E, 0x20, 0x01}), 1, 0, 20000, 1},
        {"QC4D flag 0", Header("QC4D", {0x00, 0x00, 0x4E, 0x20, 0x00}), 1, 0, 20000, 0},
        {"QC4D any non-zero flag", Header("QC4D", {0x00, 0x00, 0x4E, 0x20, 0x80}), 1, 0, 20000, 1},
        {"QC4D version -1", Header("QC4D", {0xFF, 0xFF, 0xFF, 0xFF, 0x01}), 1, 0, -1, 1},
        {"QC4D of 8 bytes", Header("QC4D"), 1, HyperFile::kErrorHeader, 6000, 0},
        {"QC4D of 12 bytes", Header("QC4D", {0x00, 0x00, 0x4E, 0x20}), 1, HyperFile::kErrorHeader, 20000, 0},
        {"empty", {}, 0, HyperFile::kErrorHeader, 6000, 1},
        {"7 bytes", Bytes("XC4DC4D"), 0, HyperFile::kErrorHeader, 6000, 1},
        {"ident C4D5", Bytes("XC4DC4D5"), 0, HyperFile::kErrorHeader, 6000, 1},
        {"magic ZC4D", Header("ZC4D"), 0, HyperFile::kErrorHeader, 6000, 1},
        {"byte-swapped", Bytes("D4CX6D4C"), 0, HyperFile::kErrorHeader, 6000, 1},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const kit::Path path(dir.Write("scene.c4d", c.bytes).c_str());
        EXPECT_EQ(probe::IdentifyC4dFile(path, 1), c.identified);
        // A new object for each row, because the version survives a reopen: a shared one would
        // carry 20000 or -1 into rows that expect 6000.
        HyperFile scene(nullptr);
        EXPECT_EQ(scene.Open(probe::kSceneIdent, path, 1), c.error == 0);
        EXPECT_EQ(scene.GetError(), c.error);
        EXPECT_EQ(scene.GetFileVersion(), c.version);
        EXPECT_EQ(scene.GetRealsFlag(), c.realsFlag);
        // Expected to succeed after failed opens too.
        EXPECT_TRUE(scene.Close());
    }
}

TEST(SceneHeader, OpenFailuresKeepTheirCause) {
    TempDir dir;
    const kit::Path scene(dir.Write("scene.c4d", Header("XC4D")).c_str());
    EXPECT_EQ(probe::IdentifyC4dFile(scene, 0), 0);  // only bit 0 asks for the scene test

    HyperFile otherIdent(nullptr);
    // The file itself is valid. The requested ident spells C4D5 in ASCII while the header holds
    // C4D6, so the mismatch alone causes the header error.
    EXPECT_FALSE(otherIdent.Open(0x43344435, scene, 1));
    EXPECT_EQ(otherIdent.GetError(), HyperFile::kErrorHeader);

    // Removed between the identification and the open.
    ASSERT_EQ(probe::IdentifyC4dFile(scene, 1), 1);
    ::unlink(scene.Text().c_str());
    HyperFile removed(nullptr);
    EXPECT_FALSE(removed.Open(probe::kSceneIdent, scene, 1));
    // A missing file must report the open error, distinct from the header error above.
    EXPECT_EQ(removed.GetError(), probe::BaseFile::kErrorOpen);
}

TEST(SceneHeader, ReopeningResetsTheErrorButNotTheVersion) {
    TempDir dir;
    const kit::Path qc4d(dir.Write("q.c4d", Header("QC4D", {0x00, 0x00, 0x03, 0xE8, 0x01})).c_str());
    const kit::Path missing(dir.Path("missing.c4d").c_str());
    HyperFile scene(nullptr);
    // Fails first, so that the next open has an error to clear.
    EXPECT_FALSE(scene.Open(probe::kSceneIdent, missing, 1));
    EXPECT_TRUE(scene.Open(probe::kSceneIdent, qc4d, 1));
    EXPECT_EQ(scene.GetError(), 0);
    EXPECT_EQ(scene.GetFileVersion(), 1000);
    // An open of an older form does not bring back the default version.
    EXPECT_TRUE(scene.Open(probe::kSceneIdent, kit::Path(dir.Write("x.c4d", Header("XC4D")).c_str()), 1));
    // XC4D stores no version, so the 1000 (0x03E8) read from the QC4D file remains.
    EXPECT_EQ(scene.GetFileVersion(), 1000);
}

TEST(SceneHeader, OpenFailureMessagesAreExact) {
    const struct {
        // Error -100 has its own wording; -1 and -7 share the other text and differ only in the
        // number.
        int32_t error;
        const char* text;
    } cases[] = {
        {-100, "\n   Read scene: FAILED (Error:-100)- unknown filetype or version:\n               \"a b.c4d\"\n"},
        {-1, "\n   Read scene: FAILED (Error:-1)- Could not open file \"a b.c4d\"\n"},
        {-7, "\n   Read scene: FAILED (Error:-7)- Could not open file \"a b.c4d\"\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        probe::PrintOpenFailure(c.error, "a b.c4d");
        // Pushes out buffered text before the capture is read back.
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text);
    }
}

}  // namespace
