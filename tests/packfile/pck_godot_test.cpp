// PCK against the engine itself: the headless Godot 3.2 server packs files with PCKPacker and we
// read them; we bake packs (stand-alone and behind an executable) and it loads them with
// ProjectSettings.load_resource_pack and reads every file back through File.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "packfile/formats/pck.h"
#include "packfile/pack_file.h"
#include "tests/support/pack_test_helpers.h"

using namespace pack_test;
using packfile::PackFile;
using packfile::PCK;

namespace {

// SetUp skips every test when this binary is not present.
const char* const godot = "/usr/bin/godot3-server";

using Contents = std::map<std::string, Bytes>;

// Text files, a binary one, an empty one, sizes on and off the 16-byte alignment, capitals and
// nested directories.
Contents sampleContents() {
    return {
        {"project_data.txt", bytesOf("plain text\n")},
        {"Scenes/Main.tscn", bytesOf("[gd_scene format=2]\n")},
        {"assets/deep/er/blob.bin", patternBytes(70000, 11)},
        {"assets/sixteen.bin", patternBytes(16, 12)},
        {"assets/seventeen.bin", patternBytes(17, 13)},
        {"empty.dat", {}},
    };
}

// Wraps text in single quotes for the shell. Each embedded quote becomes '\'' (close, escaped
// quote, reopen), so it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// A GDScript string literal (our paths hold no quote or backslash).
std::string gdString(const std::string& text) {
    return "\"" + text + "\"";
}

class PckGodotTest : public ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        // The skip ends SetUp, so the directories below are created only when the engine is there.
        if (!fs::exists(godot)) {
            GTEST_SKIP() << "godot3-server is not installed (setup.sh installs it)";
        }
        fs::create_directories(root / "project");
        // runScript sets HOME to this directory, which keeps the engine's per-user files inside
        // the scratch tree.
        fs::create_directories(root / "home");
        // An empty project.godot gives --path a project directory to load.
        writeFile(root / "project" / "project.godot", {});
    }

    // Runs a SceneTree script in the headless engine; the script's printed lines.
    std::string runScript(const std::string& body) {
        // The body runs inside _init of a SceneTree script and must be tab-indented. The closing
        // quit() lets the process exit instead of idling.
        const std::string script = "extends SceneTree\n\nfunc _init():\n" + body + "\tquit()\n";
        writeFile(root / "project" / "run.gd", bytesOf(script));
        // timeout 120 caps a hanging engine. 2>&1 folds the engine's errors into the returned
        // text, so they appear in assertion messages.
        const std::string command = "HOME=" + quoted((root / "home").string()) + " timeout 120 " + godot +
                                    " --path " + quoted((root / "project").string()) + " -s run.gd 2>&1";
        std::string output;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) {
            // If the pipe cannot be opened, the output is empty, and the caller's file checks then
            // fail.
            return output;
        }
        std::array<char, 4096> buffer{};
        std::size_t got = 0;
        // Reads 4096-byte chunks until fread returns 0 at end of output.
        while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
            output.append(buffer.data(), got);
        }
        ::pclose(pipe);
        return output;
    }

    // Loads the pack in the engine and copies every listed file out of it; what came back.
    Contents readWithEngine(const std::string& packPath, const Contents& expected) {
        // A refused pack only prints a marker and the script goes on. The EXPECT below turns that
        // marker into a failure, and the file opens that follow then find nothing.
        std::string body = "\tif not ProjectSettings.load_resource_pack(" + gdString(packPath) + "):\n" +
                           "\t\tprint(\"PACK REFUSED\")\n";
        int index = 0;
        std::map<std::string, std::string> outputs;
        for (const auto& [path, data] : expected) {
            // index++ numbers the output files from 0, while the lines after it use the
            // incremented value, so f1 goes with out0. The names only need to differ.
            const std::string out = (root / ("out" + std::to_string(index++))).string();
            outputs[path] = out;
            body += "\tvar f" + std::to_string(index) + " = File.new()\n";
            // An output file is written only when the engine could open the entry, so a missing
            // entry leaves no file behind.
            body += "\tif f" + std::to_string(index) + ".open(" + gdString("res://" + path) + ", File.READ) == OK:\n";
            body += "\t\tvar o = File.new()\n";
            body += "\t\to.open(" + gdString(out) + ", File.WRITE)\n";
            body += "\t\to.store_buffer(f" + std::to_string(index) + ".get_buffer(f" + std::to_string(index) +
                    ".get_len()))\n";
            body += "\t\to.close()\n";
        }
        const std::string output = runScript(body);
        EXPECT_EQ(output.find("PACK REFUSED"), std::string::npos) << output;
        Contents seen;
        for (const auto& [path, out] : outputs) {
            // Entries with no output file are left out of seen, so comparing the maps shows
            // exactly which ones the engine could not read.
            if (fs::exists(out)) {
                seen[path] = readFile(out);
            }
        }
        return seen;
    }

    static Contents contentsOf(const PackFile& pack) {
        Contents seen;
        pack.forEachEntry([&](const std::string& path, const packfile::Entry&) {
            // An entry that is listed but unreadable is stored as a visible placeholder value
            // rather than left out.
            seen[path] = pack.readEntry(path).value_or(bytesOf("<unreadable>"));
        });
        return seen;
    }
};

TEST_F(PckGodotTest, PacksWrittenByTheEngineOpenWithTheSamePathsAndBytes) {
    const Contents contents = sampleContents();
    std::string body = "\tvar packer = PCKPacker.new()\n";
    body += "\tpacker.pck_start(" + gdString(pathIn("engine.pck")) + ")\n";
    int index = 0;
    for (const auto& [path, data] : contents) {
        const std::string source = pathIn("source" + std::to_string(index++));
        writeFile(source, data);
        body += "\tpacker.add_file(" + gdString("res://" + path) + ", " + gdString(source) + ")\n";
    }
    body += "\tpacker.flush(false)\n";
    const std::string output = runScript(body);
    // The pack existing shows the script ran; the engine's output is attached for diagnosis.
    ASSERT_TRUE(fs::exists(pathIn("engine.pck"))) << output;

    auto pack = PackFile::open(pathIn("engine.pck"));
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(contentsOf(*pack), contents);
    // This engine's packer writes pack version 1.
    EXPECT_EQ(dynamic_cast<PCK&>(*pack).getVersion(), 1u);
}

TEST_F(PckGodotTest, PacksWeBakeLoadInTheEngine) {
    const Contents contents = sampleContents();
    // The arguments are pack version 1 and Godot version 3.2.3.
    auto pack = PCK::create(pathIn("ours.pck"), 1, 3, 2, 3);
    ASSERT_NE(pack, nullptr);
    for (const auto& [path, data] : contents) {
        ASSERT_TRUE(pack->addEntry(path, data));
    }
    ASSERT_TRUE(pack->bake());
    EXPECT_EQ(readWithEngine(pathIn("ours.pck"), contents), contents);
}

TEST_F(PckGodotTest, PacksWeBakeBehindAnExecutableLoadInTheEngine) {
    // A fake executable with an empty pack and its trailer at the end.
    const Bytes executable = patternBytes(10000, 99);
    ByteBuilder file;
    // An empty version 1 pack follows the executable: magic, four u32 values, 64 zero bytes and a
    // count of 0, giving 4 + 16 + 64 + 4 = 88 bytes. The trailer that ends the file gives that
    // size, 88, and then the magic again.
    file.raw(executable).chars("GDPC").u32(1).u32(3).u32(2).u32(3).zeros(64).u32(0).u64(88).chars("GDPC");
    writeFile(pathIn("game.x86_64"), file.bytes);

    // The trailer at the end of the file is what lets PackFile::open find the pack behind the
    // executable, whatever the file's extension.
    auto pack = PackFile::open(pathIn("game.x86_64"));
    ASSERT_NE(pack, nullptr);
    const Contents contents = sampleContents();
    for (const auto& [path, data] : contents) {
        ASSERT_TRUE(pack->addEntry(path, data));
    }
    ASSERT_TRUE(pack->bake());
    const Bytes baked = readFile(pathIn("game.x86_64"));
    ASSERT_GT(baked.size(), executable.size());
    // The bake must leave the executable's bytes in front of the new pack untouched.
    EXPECT_EQ(Bytes(baked.begin(), baked.begin() + static_cast<std::ptrdiff_t>(executable.size())), executable);
    EXPECT_EQ(readWithEngine(pathIn("game.x86_64"), contents), contents);
}

} // namespace
