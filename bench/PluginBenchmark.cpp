// One run of a plugin printing 1,000 valid lines, through the plugin group
// (start, read, parse, validate each line, complete the messages), beside a
// floor: starting the same plugin and reading its output, nothing else. The
// difference is what the agent adds to the plugin's own cost; "us_per_line"
// of "AgentWork" reports it per line. "SchemaLoad" is the load of the output
// schema that each line implies.
//
// "NewIdentifiers" is one run whose every line names a node the identifier
// cache does not know yet, on top of a cache that already knows as many:
// "Registration" completes the messages alone, "Run" is the whole plugin
// group collection. Both count the CPU time of this process only, so the
// plugin's own (a child process) is not in it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "groups/plugin/PluginGroup.hpp"
#include "groups/plugin/PluginMessageProcessor.hpp"
#include "logging/Log.hpp"
#include "platform/ChildProcess.hpp"
#include "plugin/Instance.hpp"
#include "plugin/JsonSchemaValidator.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int lines = 1000;

fs::path workRoot() {
    return fs::temp_directory_path() / ("orbel-plugin-bench-" + std::to_string(::getpid()));
}

// A configuration directory with the schemas, and a plugin that prints a
// prepared file: lines of a typical size, a tenth by resource, a few for
// other nodes.
const fs::path& prepared() {
    static const fs::path root = [] {
        const fs::path root = workRoot();
        fs::remove_all(root);
        fs::create_directories(root / "config/plugin/schema");
        for (const char* schema :
             {"definitionSchema.json", "userMessageSchema.json", "identifierSchema.json"}) {
            fs::copy_file(fs::path(ORBEL_PLUGIN_SCHEMA_DIR) / schema, root / "config/plugin/schema" / schema);
        }
        std::ofstream output(root / "output.txt");
        for (int i = 0; i < lines; ++i) {
            output << R"({"groupName":"App)" << i % 50 << '"';
            if (i % 10 == 0) {
                output << R"(,"resource":"db)" << i % 7 << '"';
            }
            if (i % 100 == 5) {
                output << R"(,"identifier":"node-)" << i % 3 << '"';
            }
            output
                << R"(,"metrics":[{"metricName":"Latency","value":)" << i
                << R"(},{"metricName":"Requests","value":)" << i * 3
                << R"(},{"metricName":"Errors","value":0}],"properties":[{"property_name":"Tier","property_value":"web"}]})"
                << '\n';
        }
        std::ofstream script(root / "plugin.sh");
        script << "#!/bin/sh\nexec cat '" << (root / "output.txt").string() << "'\n";
        script.close();
        fs::permissions(root / "plugin.sh", fs::perms::owner_all);
        return root;
    }();
    return root;
}

std::map<std::string, double> nanosecondsPerRun;

double nanosecondsPerIteration(std::chrono::steady_clock::time_point start, const benchmark::State& state) {
    return static_cast<double>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                   .count()) /
           static_cast<double>(state.iterations());
}

void PluginFloor(benchmark::State& state) {
    const std::string program = (prepared() / "plugin.sh").string();
    Platform::ChildProcess child;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto result = child.run(program);
        benchmark::DoNotOptimize(result.output.data());
    }
    nanosecondsPerRun["floor"] = nanosecondsPerIteration(start, state);
}

void PluginGroupRun(benchmark::State& state) {
    const fs::path& root = prepared();
    const std::string config = (root / "config/").string();
    auto instance =
        std::make_shared<Common::Plugin::Instance>("Bench", (root / "plugin.sh").string(), nlohmann::json(),
                                                   "", config + "plugin/schema/userMessageSchema.json");
    Common::Groups::PluginGroup group(60000000, "Bench", "metrics", false, config);
    group.linkInstance(instance);
    std::size_t published = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        group.collect();
        std::vector<nlohmann::json> out;
        group.serialize(out);
        published = out.size();
    }
    const double run = nanosecondsPerIteration(start, state);
    state.counters["messages"] = static_cast<double>(published);
    if (nanosecondsPerRun.count("floor") != 0) {
        state.counters["floor_ms"] = nanosecondsPerRun["floor"] / 1e6;
        state.counters["agent_ms"] = (run - nanosecondsPerRun["floor"]) / 1e6;
        state.counters["agent_us_per_line"] = (run - nanosecondsPerRun["floor"]) / 1e3 / lines;
    }
}

// A cache of `known` identifiers, and a plugin printing `fresh` lines with
// other identifiers, prepared once per size.
struct IdentifierCase {
    std::string cacheText;
    fs::path plugin;
    std::vector<nlohmann::json> lines;
};

std::string line(std::int64_t i, const std::string& identifier) {
    return R"({"groupName":"Device","identifier":")" + identifier +
           R"(","metrics":[{"metricName":"Latency","value":)" + std::to_string(i) +
           R"(},{"metricName":"Errors","value":0}]})";
}

const IdentifierCase& identifierCase(std::int64_t known, std::int64_t fresh) {
    static std::map<std::pair<std::int64_t, std::int64_t>, IdentifierCase> cases;
    auto [it, inserted] = cases.try_emplace({known, fresh});
    IdentifierCase& setup = it->second;
    if (!inserted) {
        return setup;
    }
    nlohmann::json cache = nlohmann::json::array();
    for (std::int64_t i = 0; i < known; ++i) {
        char guid[64];
        std::snprintf(guid, sizeof guid, "00000000-0000-4000-8000-%012lld", static_cast<long long>(i));
        cache.push_back({{"guid", guid}, {"identifier", "switch-" + std::to_string(i) + ".rack.example"}});
    }
    setup.cacheText = cache.dump();
    const fs::path root = prepared() / ("identifiers-" + std::to_string(known) + "-" + std::to_string(fresh));
    fs::create_directories(root);
    std::ofstream output(root / "output.txt");
    for (std::int64_t i = 0; i < fresh; ++i) {
        const std::string text = line(i, "router-" + std::to_string(i) + ".site.example");
        output << text << '\n';
        setup.lines.push_back(nlohmann::json::parse(text));
    }
    std::ofstream script(root / "plugin.sh");
    script << "#!/bin/sh\nexec cat '" << (root / "output.txt").string() << "'\n";
    script.close();
    fs::permissions(root / "plugin.sh", fs::perms::owner_all);
    setup.plugin = root / "plugin.sh";
    return setup;
}

// The configuration directory's cache, back to the `known` identifiers alone.
void resetCache(const IdentifierCase& setup) {
    std::ofstream(prepared() / "config/plugin/identifiers.json", std::ios::trunc) << setup.cacheText;
}

void NewIdentifiersRegistration(benchmark::State& state) {
    const IdentifierCase& setup = identifierCase(state.range(0), state.range(1));
    const std::string config = (prepared() / "config/").string();
    std::size_t published = 0;
    for (auto _ : state) {
        state.PauseTiming();
        resetCache(setup);
        auto processor = std::make_unique<Common::Groups::PluginMessageProcessor>(
            60000000, config + "plugin/identifiers.json", config + "plugin/schema/identifierSchema.json");
        std::vector<nlohmann::json> messages = setup.lines;
        state.ResumeTiming();
        processor->process(messages);
        published = messages.size();
        state.PauseTiming();
        processor.reset();
        messages.clear();
        state.ResumeTiming();
    }
    state.counters["messages"] = static_cast<double>(published);
}

void NewIdentifiersRun(benchmark::State& state) {
    const IdentifierCase& setup = identifierCase(state.range(0), state.range(1));
    const std::string config = (prepared() / "config/").string();
    auto instance =
        std::make_shared<Common::Plugin::Instance>("Bench", setup.plugin.string(), nlohmann::json(), "",
                                                   config + "plugin/schema/userMessageSchema.json");
    std::size_t published = 0;
    for (auto _ : state) {
        state.PauseTiming();
        resetCache(setup);
        auto group =
            std::make_unique<Common::Groups::PluginGroup>(60000000, "Bench", "metrics", false, config);
        group->linkInstance(instance);
        state.ResumeTiming();
        group->collect();
        std::vector<nlohmann::json> out;
        group->serialize(out);
        published = out.size();
        state.PauseTiming();
        group.reset();
        out.clear();
        state.ResumeTiming();
    }
    state.counters["messages"] = static_cast<double>(published);
}

void SchemaLoad(benchmark::State& state) {
    const std::string schema = (prepared() / "config/plugin/schema/userMessageSchema.json").string();
    for (auto _ : state) {
        Common::Plugin::JsonSchemaValidator validator;
        validator.loadSchema(schema);
        benchmark::DoNotOptimize(validator.isLoaded());
    }
}

BENCHMARK(PluginFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PluginGroupRun)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SchemaLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(NewIdentifiersRegistration)
    ->Args({1500, 1500})
    ->Args({10000, 10000})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(NewIdentifiersRun)->Args({10000, 10000})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
    // Measured as the shipped program runs: records below the level are discarded.
    Common::Logging::getLog().setLevel(Common::Logging::SeverityLevels::Info);
    Common::Logging::getLogWide().setLevel(Common::Logging::SeverityLevels::Info);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(workRoot());
    return 0;
}
