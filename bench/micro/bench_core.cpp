// Micro-benchmarks of the portable core: the script reader on a long script
// asked for every key, and the splitter on long CP932 texts. Each case runs
// at two sizes, the second twice the first, so the harness can see how time
// grows with the input. Beside them, compressed payloads at one size each:
// inflate's rate (to set against a player's disk) and what compression at the
// default level and at --best saves and costs.
//   bench_core_micro [--vp-smoke] [Google Benchmark flags]
// --vp-smoke runs tiny sizes: it proves the cases still work, nothing more.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "script/Ttinycnf.h"
#include "core/TextRules.h"
#include "core/Zbin.h"
#include "core/ZbinWriter.h"
#include "util/Znstringlib.h"

namespace {

// A script of about `lines` lines in the shape of real ones: blocks of two
// scalar keys and one list of four entries (ten lines), CR LF breaks,
// tab-indented values with entities and double-byte text.
struct Script {
    std::string text;
    std::vector<std::string> scalarKeys;
    std::vector<std::string> listKeys;
};

Script MakeScript(int lines) {
    Script s;
    for (int block = 0; block * 10 < lines; ++block) {
        const std::string n = std::to_string(block);
        for (const char* kind : {"Caption", "Title"}) {
            s.scalarKeys.push_back(std::string("*") + kind + n);
            s.text += s.scalarKeys.back() + "\r\n\tルメリ物語&SPACE;特別編 " + n + "\r\n";
        }
        s.listKeys.push_back("%Files" + n);
        s.text += s.listKeys.back() + "\r\n";
        for (int e = 0; e < 4; ++e) s.text += "\tdata\\表示" + std::to_string(e) + "&PERCENT;.xp3\r\n";
        s.text += "%%\r\n";
    }
    return s;
}

// What start-up does with a script, for every key it holds: split it into
// lines, build the reader, ask.
void TinyCnfAskEveryKey(benchmark::State& state) {
    const Script script = MakeScript(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const TTinyCnf cnf(SplitLines(script.text));
        std::string value;
        TStrings entries;
        std::size_t found = 0;
        for (const auto& key : script.scalarKeys) found += cnf.GetString(key, value);
        for (const auto& key : script.listKeys) found += cnf.GetStrings(key, entries) && entries.size() == 4;
        if (found != script.scalarKeys.size() + script.listKeys.size()) {
            state.SkipWithError("a key of the generated script was not found");
            return;
        }
        benchmark::DoNotOptimize(value);
    }
    state.counters["keys"] = static_cast<double>(script.scalarKeys.size() + script.listKeys.size());
    state.counters["lines"] = static_cast<double>(SplitLines(script.text).size());
}

// Registry-path-like CP932 text: backslash-delimited fields of double-byte
// names whose trail byte is often 0x5C, with a quoted stretch now and then.
std::string MakeCp932Text(std::size_t bytes) {
    static const char* const parts[] = {"ソフト", "表示", "ルメリ物語", "Software", "\"a\\b\"", "", "能力"};
    std::string text;
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        text += parts[i % (sizeof parts / sizeof parts[0])];
        text += '\\';
    }
    text.resize(bytes);
    return text;
}

// The byte-class rule looks back over runs of lead-byte values: a text that
// is one long such run catches a splitter that looks back from every byte.
std::string MakeLeadByteRun(std::size_t bytes) { return std::string(bytes, '\x81'); }

template <std::string (*Make)(std::size_t)>
void Splitter(benchmark::State& state) {
    const std::string text = Make(static_cast<std::size_t>(state.range(0)));
    TStrings list;
    for (auto _ : state) {
        const int count = SplitDelimited(text, "\\", list);
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.counters["fields"] = static_cast<double>(list.size());
}

void ScriptLines(benchmark::State& state) {
    const std::string text = MakeCp932Text(static_cast<std::size_t>(state.range(0))) + "\r\n";
    std::string lines;
    for (std::size_t i = 0; i < text.size(); i += 64) lines += text.substr(i, 64) + "\r\n";
    for (auto _ : state) benchmark::DoNotOptimize(SplitLines(lines));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(lines.size()));
}

// The bench package's compressible payloads (gen_package.py --compressible):
// few distinct lines of CP932 dialogue, as tables are.
std::string MakeDialogueLines(std::size_t bytes) {
    std::vector<std::string> lines;
    for (int i = 0; i < 64; ++i) {
        char number[8];
        std::snprintf(number, sizeof number, "%04d", i);
        std::string line = std::string(number) + ",台詞,";
        for (int k = 0; k <= i % 7; ++k) line += "あいうえお";
        lines.push_back(line + "\r\n");
    }
    std::mt19937 rng(1);
    std::string text;
    while (text.size() < bytes) text += lines[rng() % lines.size()];
    text.resize(bytes);
    return text;
}

// Prose-like: words of a few hundred drawn at random, so deflate has to work
// for what it saves (about a third of the size remains).
std::string MakeWords(std::size_t bytes) {
    std::mt19937 rng(2);
    std::vector<std::string> words;
    for (int i = 0; i < 400; ++i) {
        std::string w;
        for (std::uint32_t n = 2 + rng() % 8; n > 0; --n) w += static_cast<char>('a' + rng() % 26);
        words.push_back(w);
    }
    std::string text;
    while (text.size() < bytes) {
        text += words[std::min(rng() % words.size(), rng() % words.size())];  // common words more often
        text += rng() % 12 == 0 ? ".\r\n" : " ";
    }
    text.resize(bytes);
    return text;
}

const std::string& Payload(std::string (*make)(std::size_t), std::size_t bytes) {
    static std::map<std::pair<std::string (*)(std::size_t), std::size_t>, std::string> made;
    auto& text = made[{make, bytes}];
    if (text.size() != bytes) text = make(bytes);
    return text;
}

zbin::PayloadReader ReaderOver(const std::string& text) {
    return [&text](std::uint64_t offset, std::span<std::byte> out) -> std::size_t {
        const std::size_t n = std::min(out.size(), static_cast<std::size_t>(text.size() - offset));
        std::memcpy(out.data(), text.data() + offset, n);
        return n;
    };
}

// The installer's path: a ZBIN resource inflated in its pieces.
template <std::string (*Make)(std::size_t)>
void ZbinInflate(benchmark::State& state) {
    const std::string& text = Payload(Make, static_cast<std::size_t>(state.range(0)));
    std::vector<std::byte> resource(zbin::kHeaderBytes);
    const auto packed = zbin::Pack(text.size(), ReaderOver(text), {},
                                   [&](auto piece) { resource.insert(resource.end(), piece.begin(), piece.end()); });
    std::copy(packed.header.begin(), packed.header.end(), resource.begin());
    for (auto _ : state) {
        std::uint64_t got = 0;
        const auto error = zbin::Inflate(resource, [&](std::span<const std::byte> piece) {
            benchmark::DoNotOptimize(piece.data());
            got += piece.size();
        });
        if (error != zbin::Error::kNone || got != text.size()) {
            state.SkipWithError("the payload did not inflate whole");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.counters["ratio"] = packed.Ratio();
}

// vpack build's path for one payload, sample included; the stream is counted.
template <std::string (*Make)(std::size_t), int Level>
void ZbinPack(benchmark::State& state) {
    const std::string& text = Payload(Make, static_cast<std::size_t>(state.range(0)));
    zbin::Packed packed;
    for (auto _ : state) packed = zbin::Pack(text.size(), ReaderOver(text), {Level, false}, {});
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.counters["ratio"] = packed.Ratio();
}

}  // namespace

int main(int argc, char** argv) {
    // glibc moves its mmap threshold with the sizes it has freed, so one size
    // of a case can be served from the heap and twice that size from fresh
    // pages; fixed thresholds keep both sizes on the same footing.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
    bool smoke = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--vp-smoke") == 0)
            smoke = true;
        else
            args.push_back(argv[i]);
    }
    const std::int64_t lines = smoke ? 200 : 10000;
    const std::int64_t bytes = smoke ? 16 * 1024 : 1024 * 1024;
    for (const std::int64_t scale : {1, 2}) {
        benchmark::RegisterBenchmark("TinyCnfAskEveryKey", TinyCnfAskEveryKey)
            ->Arg(lines * scale)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("SplitterCp932Text", Splitter<MakeCp932Text>)
            ->Arg(bytes * scale)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("SplitterLeadByteRun", Splitter<MakeLeadByteRun>)
            ->Arg(bytes * scale)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("ScriptSplitLines", ScriptLines)
            ->Arg(bytes * scale)
            ->Unit(benchmark::kMillisecond);
    }
    const std::int64_t inflateBytes = smoke ? 1 << 20 : 64 << 20;
    const std::int64_t packBytes = smoke ? 1 << 20 : 16 << 20;
    benchmark::RegisterBenchmark("ZbinInflateDialogue", ZbinInflate<MakeDialogueLines>)
        ->Arg(inflateBytes)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ZbinInflateWords", ZbinInflate<MakeWords>)
        ->Arg(inflateBytes)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ZbinPackDialogueDefault", ZbinPack<MakeDialogueLines, zbin::kDefaultLevel>)
        ->Arg(packBytes)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ZbinPackDialogueBest", ZbinPack<MakeDialogueLines, zbin::kBestLevel>)
        ->Arg(packBytes)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ZbinPackWordsDefault", ZbinPack<MakeWords, zbin::kDefaultLevel>)
        ->Arg(packBytes)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ZbinPackWordsBest", ZbinPack<MakeWords, zbin::kBestLevel>)
        ->Arg(packBytes)
        ->Unit(benchmark::kMillisecond);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
