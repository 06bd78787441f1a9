// The znodes of the configuration assignment, answered by a stand-in for the
// ZooKeeper library (no session, no socket): the input is split at NUL bytes
// into the Kafka node, the collector node and the configuration node.
#include <zookeeper/zookeeper.h>

#include <exception>
#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "zookeeper/ZooKeeperClient.hpp"

namespace {

const std::string root = "/orbel_master_v2";
const std::string guid = "0f8fad5b-d9cb-469f-a165-70867728950e";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fuzz::quietLogs();
    // Always three texts: "a", NUL, "b" gives "a", "b" and an empty configuration node, and
    // further NUL bytes stay in the third text.
    const auto texts = Fuzz::parts(Fuzz::text(data, size), 3);
    const std::string kafkaNode(texts[0]);
    const std::string collectorNode(texts[1]);
    const std::string configurationNode(texts[2]);

    Common::ZooKeeper::ClientSettings settings;
    settings.readBudget = std::chrono::milliseconds(1000);
    settings.childrenBudget = std::chrono::milliseconds(1000);
    settings.requiredZnodeBudget = std::chrono::milliseconds(1000);
    Common::ZooKeeper::Client client("127.0.0.1:1", guid, root, nullptr, settings);
    client.setLibraryCalls(
        [&](zhandle_t*, const char* path, int, data_completion_t completion, const void* token) {
            const std::string node(path);
            // Any path other than the two named here is answered with the configuration node's
            // text.
            const std::string& answer = node == root + "/kafka"                     ? kafkaNode
                                        : node == root + "/collectors/" + guid ? collectorNode
                                                                                    : configurationNode;
            Stat stat{};
            stat.dataLength = static_cast<int>(answer.size());
            // The completion runs before the call returns, on the caller's thread, and the token
            // goes back unchanged. The length is passed separately, so NUL bytes in the answer do
            // not shorten it.
            completion(ZOK, answer.data(), static_cast<int>(answer.size()), &stat, token);
            return ZOK;
        },
        [&](zhandle_t*, const char*, int, strings_completion_t completion, const void* token) {
            // String_vector needs a mutable char*, hence the local copy. The name and the vector
            // live only until the completion returns.
            std::string name = guid;
            std::vector<char*> names{name.data()};
            String_vector strings{1, names.data()};
            completion(ZOK, &strings, token);
            return ZOK;
        });
    // Two results are kept apart here: the call itself is accepted with ZOK, while its completion
    // reports ZNONODE, so a node asked for this way is absent.
    client.setExistsCall([](zhandle_t*, const char*, int, stat_completion_t completion, const void* token) {
        Stat stat{};
        completion(ZNONODE, &stat, token);
        return ZOK;
    });

    (void)client.loadKafkaNode();
    (void)client.getKafkaConnectionString();
    (void)client.checkCollectorNode();
    std::string error;
    (void)client.getConfiguration(error);
    (void)client.getConfigurationName();
    // A second pass sees the same texts: nothing may change then.
    (void)client.HandleConfigNodeChange();
    (void)client.checkCollectorNode();
    return 0;
}
