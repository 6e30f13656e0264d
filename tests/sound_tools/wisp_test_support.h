#pragma once
// Shared helpers of the sound tools tests: temporary trees, hand-built RIFF bytes
// and running the built program or an external tool.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace wisp_test {

namespace fs = std::filesystem;

// A unique directory removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "wisp_test_XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        root = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return root; }
    fs::path operator/(const fs::path& relative) const { return root / relative; }

private:
    fs::path root;
};

inline std::string u32le(std::uint32_t value)
{
    return {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
        static_cast<char>(value >> 24)};
}

inline std::string u16le(std::uint16_t value)
{
    return {static_cast<char>(value), static_cast<char>(value >> 8)};
}

// One chunk as it stands in a file: id, declared size, payload and, for an odd
// payload, a zero pad byte. declaredSize lets a test lie about the size.
struct Chunk {
    std::string id;
    std::string payload;
    std::int64_t declaredSize = -1; // -1: the payload's length
    bool pad = true;
};

inline std::string chunkBytes(const Chunk& chunk)
{
    std::uint32_t size = chunk.declaredSize < 0 ? static_cast<std::uint32_t>(chunk.payload.size())
                                                : static_cast<std::uint32_t>(chunk.declaredSize);
    std::string out = chunk.id + u32le(size) + chunk.payload;
    if (chunk.pad && chunk.payload.size() % 2 == 1)
        out += '\0';
    return out;
}

// "RIFF", the real size after 8 bytes, the form type, then the chunks.
inline std::string riffBytes(const std::vector<Chunk>& chunks, const std::string& formType = "WAVE")
{
    std::string body = formType;
    for (const Chunk& chunk : chunks)
        body += chunkBytes(chunk);
    return "RIFF" + u32le(static_cast<std::uint32_t>(body.size())) + body;
}

inline std::string fmtPayload(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits)
{
    std::uint16_t blockAlign = static_cast<std::uint16_t>(channels * bits / 8);
    return u16le(tag) + u16le(channels) + u32le(rate) + u32le(rate * blockAlign) + u16le(blockAlign)
        + u16le(bits);
}

inline void writeFile(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

inline std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string shellQuote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs a shell command line in a directory, capturing its output streams.
inline RunResult runShell(const std::string& commandLine, const fs::path& workingDirectory,
    const fs::path& scratch)
{
    fs::path outFile = scratch / "run.stdout";
    fs::path errFile = scratch / "run.stderr";
    std::string full = "cd " + shellQuote(workingDirectory.string()) + " && " + commandLine + " >"
        + shellQuote(outFile.string()) + " 2>" + shellQuote(errFile.string());
    int status = std::system(full.c_str());
    RunResult result;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readFile(outFile);
    result.err = readFile(errFile);
    fs::remove(outFile);
    fs::remove(errFile);
    return result;
}

inline fs::path wispmothProgram()
{
    return fs::path(HFN_BINARY_DIR) / "sound_tools" / "source_wispmoth";
}

// Runs the built program with the given arguments. The scratch directory holds the
// captured output and must not lie inside a tree the program walks.
inline RunResult runWispmoth(const std::vector<std::string>& arguments, const fs::path& workingDirectory,
    const fs::path& scratch)
{
    std::string commandLine = shellQuote(wispmothProgram().string());
    for (const std::string& argument : arguments)
        commandLine.append(" ").append(shellQuote(argument));
    return runShell(commandLine, workingDirectory, scratch);
}

// Runs an external tool; fails the test when it does not succeed.
inline std::string runTool(const std::string& commandLine, const fs::path& scratch)
{
    RunResult result = runShell(commandLine, scratch, scratch);
    EXPECT_EQ(result.exitCode, 0) << commandLine << "\n" << result.err;
    return result.out;
}

} // namespace wisp_test
