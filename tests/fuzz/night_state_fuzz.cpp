// Fuzz target: the night stack's state file, read back by NightStack::Load as a resumed run
// reads night_MODE.state, and decoded from memory by NightStack::Decode.
//
// Each input is tried twice: as it stands, and forged, with its last 8 bytes replaced by the
// CRC-64 of the bytes before them, as someone who knows the layout would make it. A fuzzed
// file almost never matches its checksum, so the forged one is what reaches the checks of the
// contents. Both are loaded into a night of each mode that already holds a recording.
//
// What must hold, for each mode:
// - Load and Decode agree (the same status and message);
// - a refused file leaves the night exactly as it was;
// - an accepted file is exactly the bytes that Encode makes of the night it gives (nothing
//   in it is ignored or taken loosely), and it is accepted for one mode only;
// - the night it gives is one that Add could have built from its members: each a plain file
//   name listed once, a stack of 1 to 2^30 samples, frames that fit in the recording's bytes
//   after its header, folded exactly when the night was empty or of its size; the night's
//   size that of its first folded member (0 x 0 without one), and a result of that size;
// - and folding goes on: one more stack of the night's size is taken.
#include <isa-l/crc64.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "outputs/night_stack.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

NightMember Member(const std::string& name, std::int64_t bytes) {
    NightMember m;
    m.name = name;
    m.bytes = bytes;
    m.mtimeNs = 1766400000123456789LL;
    return m;
}

// A night that holds one recording already, so that a refusal can be seen to change nothing.
NightStack Earlier(StackMode mode) {
    NightStack night(mode);
    const std::vector<unsigned short> stack = {1, 65535};
    night.Add(stack.data(), 2, 1, 3, Member("earlier.ser", 4096));
    return night;
}

// What Add guarantees of a night, checked from the outside.
void CheckNight(const NightStack& night) {
    std::set<std::string> names;
    int width = 0;
    int height = 0;
    for (const NightMember& m : night.members()) {
        if (m.name.empty() || m.name == "." || m.name == ".." ||
            m.name.find_first_of(std::string("/\0", 2)) != std::string::npos)
            FuzzFail("a member's name is no file name");
        if (!names.insert(m.name).second) FuzzFail("a member is listed twice");
        if (m.width < 1 || m.height < 1 ||
            static_cast<std::int64_t>(m.width) * m.height > INT32_MAX / 2)
            FuzzFail("a member's stack is of no recording's size");
        if (m.frames < 0 || m.frames > INT32_MAX || m.bytes < 178 ||
            m.frames * m.width * m.height > m.bytes - 178)
            FuzzFail("a member's frames cannot lie in its recording");
        const bool fits = width == 0 || (m.width == width && m.height == height);
        if (m.folded != fits) FuzzFail("a member is folded where Add would not, or the reverse");
        if (m.folded) {
            width = m.width;
            height = m.height;
        }
    }
    if (night.width() != width || night.height() != height)
        FuzzFail("the night's size is not that of its members");
    if (night.empty() != (width == 0)) FuzzFail("the night is empty with members folded");
    const std::vector<unsigned short> result = night.Result();
    if (result.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
        FuzzFail("the night's result is not of its size");
}

// Returns true when `bytes` were accepted for `mode`.
bool TryMode(StackMode mode, const std::string& path, const Bytes& bytes) {
    NightStack loaded = Earlier(mode);
    NightStack decoded = Earlier(mode);
    const Bytes before = loaded.Encode();
    const Status fromFile = loaded.Load(path);
    const Status fromBytes = decoded.Decode(bytes);
    if (fromFile.ok() != fromBytes.ok() || fromFile.message() != fromBytes.message())
        FuzzFail("Load and Decode disagree");
    if (!fromFile.ok()) {
        if (fromFile.code() != StatusCode::kFailed || fromFile.message().empty())
            FuzzFail("a refusal is not kFailed with its reason");
        if (loaded.Encode() != before || decoded.Encode() != before)
            FuzzFail("a refused state file changed the night");
        return false;
    }
    if (loaded.Encode() != bytes) FuzzFail("an accepted state file is not its night's encoding");
    CheckNight(loaded);
    // One more recording: of the night's size, or of any size for an empty night.
    const int w = loaded.empty() ? 3 : loaded.width();
    const int h = loaded.empty() ? 2 : loaded.height();
    if (static_cast<std::int64_t>(w) * h <= 1 << 16) {
        const std::vector<unsigned short> stack(static_cast<std::size_t>(w) * h, 40000);
        if (!loaded.Add(stack.data(), w, h, 2, Member("one more.ser", 1 << 30)))
            FuzzFail("a resumed night does not take a stack of its size");
        CheckNight(loaded);
    }
    return true;
}

void TryAllModes(const std::string& path, const std::uint8_t* data, std::size_t size) {
    FuzzWriteFile(path, data, size);
    const Bytes bytes(data, data + size);
    int accepted = 0;
    for (StackMode mode : {StackMode::kMax, StackMode::kMin, StackMode::kAverage})
        accepted += TryMode(mode, path, bytes) ? 1 : 0;
    if (accepted > 1) FuzzFail("a state file was accepted for two modes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = FuzzScratchDir() + "/night_fuzz.state";
    TryAllModes(path, data, size);
    if (size >= 8) {
        Bytes forged(data, data + size);
        const std::uint64_t crc = crc64_ecma_refl(0, forged.data(), size - 8);
        for (int i = 0; i < 8; ++i)
            forged[size - 8 + i] = static_cast<unsigned char>(crc >> (8 * i));
        TryAllModes(path, forged.data(), forged.size());
    }
    return 0;
}
