// Signed images: the attribute certificate table that signing appends is the one thing
// that may follow the image in its file; --inspect lists it and --extract-payload reads
// through it. The images are signed with a throw-away key made in the test's own folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>

#include "elf32.h"
#include "image_format.h"
#include "mkimage.h"
#include "test_support.h"

namespace quarn::image_test {
namespace {

using namespace quarn::mkimage;

// A program path counts as present only when it is not empty and does not contain "NOTFOUND".
bool found(const std::string& program) { return !program.empty() && program.find("NOTFOUND") == std::string::npos; }

// Runs a signing tool; its output goes to `log` for the failure message.
bool run_tool(std::vector<std::string> args, const std::string& log) {
    // args is taken by value so that each string's data() is a writable char* for execv. The array
    // ends with the null pointer that execv requires.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // In the child, stdin reads from /dev/null, so a tool that prompts gets end of file
        // instead of waiting. stdout and stderr both go to the truncated log, and 127 marks a
        // program that could not be started.
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    // True only for a normal exit with status 0; a signal or the 127 of a failed exec gives false.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string text_of(const std::string& path) {
    std::vector<uint8_t> b = read_file(path);
    return std::string(b.begin(), b.end());
}

// images holds one entry per signer that succeeded, so an empty list means nothing was signed and
// the tests skip.
struct signed_images {
    std::string dir, unsigned_image;
    std::vector<std::pair<std::string, std::string>> images;  // signer, signed image
};

// The fixture image, and the same image signed by each signing tool there is, in a
// folder of the test's own (tests may run at the same time).
signed_images sign_fixture(const std::string& test_name) {
    signed_images r;
    r.dir = scratch_dir(test_name);
    r.unsigned_image = r.dir + "/unsigned.img";
    // The unsigned image is written before the tools are checked, so it exists even when no signed
    // image is made.
    build_result built = build_image(fixture("kernel.elf"), {PARTS_DIR, LD_PROGRAM, ""});
    write_bytes(r.unsigned_image, built.image);
    if (!found(SBSIGN_PROGRAM) || !found(OPENSSL_PROGRAM)) return r;
    const std::string key = r.dir + "/key.pem", cert = r.dir + "/cert.pem", log = r.dir + "/tool.log";
    // A fresh self-signed certificate and RSA key for this call. -nodes leaves the key
    // unencrypted, so the signers read it without a passphrase.
    if (!run_tool({OPENSSL_PROGRAM, "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days",
                   "1", "-subj", "/CN=quarn-mkimage test key/", "-keyout", key, "-out", cert},
                  log)) {
        // ADD_FAILURE records the failure and keeps going; the early return leaves images empty.
        ADD_FAILURE() << "openssl failed:\n" << text_of(log);
        return r;
    }
    const std::string by_sbsign = r.dir + "/sbsign.img";
    // Each signer reads the same unsigned image and writes its own file, so every signed image has
    // one common original to be compared with.
    if (run_tool({SBSIGN_PROGRAM, "--key", key, "--cert", cert, "--output", by_sbsign, r.unsigned_image}, log))
        r.images.push_back({"sbsign", by_sbsign});
    else
        ADD_FAILURE() << "sbsign failed:\n" << text_of(log);
    // osslsigncode is optional; without it, only sbsign's image is tested.
    if (found(OSSLSIGNCODE_PROGRAM)) {
        const std::string by_osslsigncode = r.dir + "/osslsigncode.img";
        if (run_tool({OSSLSIGNCODE_PROGRAM, "sign", "-key", key, "-certs", cert, "-in", r.unsigned_image, "-out",
                      by_osslsigncode},
                     log))
            r.images.push_back({"osslsigncode", by_osslsigncode});
        else
            ADD_FAILURE() << "osslsigncode failed:\n" << text_of(log);
    }
    return r;
}

TEST(SignedImage, InspectListsTheSignatureAndExtractReadsThroughIt) {
    const signed_images s = sign_fixture("signed_image_listing");
    if (s.images.empty()) GTEST_SKIP() << "sbsign or openssl missing (scripts/install-deps installs them)";
    const std::vector<uint8_t> image = read_file(s.unsigned_image);
    // The unsigned image's payload is the reference that each signed image's extraction must match
    // byte for byte.
    ASSERT_EQ(run_mkimage({"--extract-payload", s.unsigned_image, s.dir + "/unsigned.lzma"}).status, 0);
    const std::vector<uint8_t> payload = read_file(s.dir + "/unsigned.lzma");
    for (const auto& [signer, path] : s.images) {
        SCOPED_TRACE(signer);
        const std::vector<uint8_t> signed_image = read_file(path);
        // Signing only appends, so the difference in size is the certificate table's size.
        ASSERT_GT(signed_image.size(), image.size());
        tool_run inspected = run_mkimage({"--inspect", path});
        EXPECT_EQ(inspected.status, 0) << inspected.output;
        // The table must start exactly where the unsigned image ends. For example, a 0x5000-byte
        // image signed into a 0x5600-byte file must be listed as 1536 bytes at 0x5000.
        const std::string listed = "signature: " + std::to_string(signed_image.size() - image.size()) +
                                   " bytes of certificates at " + hex(image.size()) + "\n";
        EXPECT_NE(inspected.output.find(listed), std::string::npos) << inspected.output;
        // Both signers write one certificate of signed PKCS#7 data (revision 2.0, type 2).
        char certificate[96];
        // The first word of the table is the first certificate's length, so the expected length is
        // read from the signed file itself. Appending this line to listed requires it to come
        // directly after the summary line.
        std::snprintf(certificate, sizeof certificate, "  %-28s 0x%x bytes, revision 0x200, type 0x2\n",
                      "certificate 1", read_u32(&signed_image[image.size()]));
        EXPECT_NE(inspected.output.find(listed + certificate), std::string::npos) << inspected.output;
        EXPECT_EQ(inspected.output.find("certificate 2"), std::string::npos) << inspected.output;
        EXPECT_NE(inspected.output.find("image is consistent"), std::string::npos);

        const std::string out = s.dir + "/" + signer + ".lzma";
        // Extraction must look past the appended table and give the same payload as the unsigned
        // image.
        tool_run extracted = run_mkimage({"--extract-payload", path, out});
        EXPECT_EQ(extracted.status, 0) << extracted.output;
        EXPECT_EQ(read_file(out), payload);
    }
    // The unsigned image is the control case: it has no table, and --inspect must say so.
    tool_run plain = run_mkimage({"--inspect", s.unsigned_image});
    EXPECT_NE(plain.output.find("signature: none\n"), std::string::npos) << plain.output;
}

// Removing the signature again leaves no certificate table but the CheckSum that signing
// stored, the file's correct sum: the image is as good as unsigned.
TEST(SignedImage, AnImageWhoseSignatureWasRemovedIsAccepted) {
    const signed_images s = sign_fixture("signature_removed");
    if (s.images.empty()) GTEST_SKIP() << "sbsign or openssl missing (scripts/install-deps installs them)";
    ASSERT_TRUE(found(SBATTACH_PROGRAM)) << "sbattach comes with sbsign";
    const std::string log = s.dir + "/tool.log";
    for (const auto& [signer, path] : s.images) {
        // Each signed image is stripped by each remover into its own output file, named after both
        // the signer and the remover.
        const std::vector<std::pair<std::string, std::vector<std::string>>> removers = {
            {"sbattach", {SBATTACH_PROGRAM, "--remove", s.dir + "/" + signer + ".sbattach.img"}},
            {"osslsigncode", {OSSLSIGNCODE_PROGRAM, "remove-signature", "-in", path, "-out",
                              s.dir + "/" + signer + ".osslsigncode.img"}},
        };
        for (const auto& [remover, args] : removers) {
            SCOPED_TRACE(signer + " signed, " + remover + " removed");
            // The list is built even without osslsigncode; that remover's entry is skipped here
            // instead.
            if (remover == "osslsigncode" && !found(OSSLSIGNCODE_PROGRAM)) continue;
            // The output path sits at index 2 of sbattach's command, after --remove, and at index
            // 5 of osslsigncode's, after -out.
            const std::string removed = remover == "sbattach" ? args[2] : args[5];
            // Copying first leaves the signed file untouched for the next remover.
            if (remover == "sbattach") write_bytes(removed, read_file(path));  // it works in place
            ASSERT_TRUE(run_tool(args, log)) << text_of(log);
            const std::vector<uint8_t> b = read_file(removed);
            // Removal must bring the file back to its unsigned size, which drops exactly the
            // appended table.
            EXPECT_EQ(b.size(), read_file(s.unsigned_image).size());
            // --inspect must then accept a CheckSum that is nonzero because it matches the file's
            // own sum.
            EXPECT_NE(read_u32(&b[OPT_CHECKSUM]), 0u) << "the signer's CheckSum is kept";
            tool_run inspected = run_mkimage({"--inspect", removed});
            EXPECT_EQ(inspected.status, 0) << inspected.output;
            EXPECT_NE(inspected.output.find("signature: none\n"), std::string::npos) << inspected.output;
        }
    }
}

// Only the certificate table that the PE format places may follow the image: any other
// trailing bytes, and any table that is not where and what the format says, are refused.
TEST(SignedImage, AnythingElseAfterTheImageIsRefused) {
    const signed_images s = sign_fixture("signed_image_refusals");
    if (s.images.empty()) GTEST_SKIP() << "sbsign or openssl missing (scripts/install-deps installs them)";
    const std::vector<uint8_t> image = read_file(s.unsigned_image);
    const uint32_t image_size = static_cast<uint32_t>(image.size());
    // The certificate data directory entry: the table's file offset is at dir and its size at dir
    // + 4.
    const uint32_t dir = OPT_CERTIFICATE_DIRECTORY;
    auto set32 = [](std::vector<uint8_t>& b, uint32_t off, uint32_t v) { write_u32(&b[off], v); };
    // The start of the message given when the length that the header's setup_sects and syssize
    // describe does not match where the file or its table continues.
    const std::string covered = "setup_sects and syssize cover " + hex(image_size) + " bytes, ";
    // problem is a substring that the mkimage_error message must contain.
    const struct {
        const char* name;
        bool from_signed;
        std::function<void(std::vector<uint8_t>&)> edit;
        std::string problem;  // empty: accepted
    } cases[] = {
        // A signer that leaves the checksum alone.
        {"signed, CheckSum 0", true, [&](std::vector<uint8_t>& b) { set32(b, OPT_CHECKSUM, 0); }, ""},
        {"signed, CheckSum wrong", true,
         [&](std::vector<uint8_t>& b) { set32(b, OPT_CHECKSUM, read_u32(&b[OPT_CHECKSUM]) ^ 1); },
         "CheckSum: "},
        {"a byte after the table", true, [](std::vector<uint8_t>& b) { b.push_back(0); },
         "does not end at the end of the file"},
        {"table past the end of the file", true,
         [&](std::vector<uint8_t>& b) { set32(b, dir + 4, read_u32(&b[dir + 4]) + 8); }, "lies outside the file"},
        {"bytes between the image and the table", true,
         [&](std::vector<uint8_t>& b) {
             // Eight zero bytes keep the table 8-aligned while moving it off the image's end.
             // Setting CheckSum to 0, which the first case shows is accepted, keeps the changed
             // sum from being the error reported first.
             b.insert(b.begin() + image_size, 8, 0);
             set32(b, dir, image_size + 8);
             set32(b, OPT_CHECKSUM, 0);
         },
         covered + "the certificate table starts at " + hex(image_size + 8)},
        {"table over the end of the image", true,
         [&](std::vector<uint8_t>& b) {
             // The table starts 0x200 bytes inside the image and grows by the same amount, so it
             // still ends at the end of the file and only its start is wrong.
             set32(b, dir, image_size - 0x200);
             set32(b, dir + 4, read_u32(&b[dir + 4]) + 0x200);
             set32(b, OPT_CHECKSUM, 0);
         },
         covered + "the certificate table starts at " + hex(image_size - 0x200)},
        {"table not aligned", true,
         [&](std::vector<uint8_t>& b) {
             // Starting 4 bytes later and shrinking by 4 keeps the end at the end of the file, so
             // only the alignment is at fault.
             set32(b, dir, image_size + 4);
             set32(b, dir + 4, read_u32(&b[dir + 4]) - 4);
         },
         "is not aligned to 8 bytes"},
        {"certificate of length 0", true, [&](std::vector<uint8_t>& b) { set32(b, image_size, 0); },
         "certificate 1 at " + hex(image_size) + ": length 0x0 does not fit"},
        {"certificate longer than the table", true,
         [&](std::vector<uint8_t>& b) { set32(b, image_size, read_u32(&b[dir + 4]) + 1); }, "does not fit"},
        // A header with no bytes of its own in the table's last 8 bytes is judged too.
        {"a last certificate of a bare header that does not fit", true,
         [&](std::vector<uint8_t>& b) {
             // Appends an 8-byte header claiming length 0x10, with revision 0x200 in the low half
             // of its second word and type 2 in the high half, and widens the table by those 8
             // bytes. The header fits, but its 0x10 bytes would run 8 bytes past the table's end.
             const uint32_t at = static_cast<uint32_t>(b.size());
             b.resize(at + 8);
             set32(b, at, 0x10);
             set32(b, at + 4, 0x00020200);
             set32(b, dir + 4, read_u32(&b[dir + 4]) + 8);
             set32(b, OPT_CHECKSUM, 0);
         },
         ": length 0x10 does not fit the certificate table"},
        {"unsigned, CheckSum neither 0 nor the file's", false,
         [&](std::vector<uint8_t>& b) { set32(b, OPT_CHECKSUM, 1); },
         "CheckSum: 0x1, expected 0x0 or the file's checksum 0x"},
        {"unsigned, with bytes appended", false, [](std::vector<uint8_t>& b) { b.resize(b.size() + 0x200); },
         covered + "the file has " + hex(image_size + 0x200)},
        {"unsigned, the directory naming an empty table where the image ends", false,
         [&](std::vector<uint8_t>& b) { set32(b, dir, image_size); },
         "the certificate table (data directory 4: 0x0 bytes at " + hex(image_size) + ") holds no certificate"},
        {"unsigned, the directory naming a table past the file", false,
         [&](std::vector<uint8_t>& b) {
             // The unsigned image has no table after it, so naming 0x10 bytes at its end points
             // past the file.
             set32(b, dir, image_size);
             set32(b, dir + 4, 0x10);
         },
         "lies outside the file"},
    };
    // Each case runs once per signer on a fresh copy: from that signer's file when from_signed is
    // set, otherwise from the unsigned image.
    for (const auto& [signer, path] : s.images) {
        const std::vector<uint8_t> good = read_file(path);
        for (const auto& c : cases) {
            SCOPED_TRACE(signer + ": " + c.name);
            std::vector<uint8_t> b = c.from_signed ? good : image;
            c.edit(b);
            std::ostringstream out;
            try {
                // Called in process, so a refusal arrives as an mkimage_error rather than as an
                // exit status. Reaching the next line means the file was accepted.
                inspect_image_bytes(b, "bad.img", out);
                EXPECT_EQ(c.problem, "") << "accepted";
            } catch (const mkimage_error& e) {
                std::string m = e.what();
                // A refusal must be one the case expects, and its message must contain the case's
                // substring.
                EXPECT_NE(c.problem, "") << m;
                EXPECT_NE(m.find(c.problem), std::string::npos) << m;
            }
        }
    }
}

}  // namespace
}  // namespace quarn::image_test
