// Result classes and the text forms of codes, states, events and targets used in the log.

#include "zookeeper/ZooKeeperClient.hpp"

namespace Common::ZooKeeper {

// Judges ZooKeeper client result codes and turns codes, session states, watch events and watch
// targets into text for the log. Each function is a switch over its argument alone, so they share
// no state and need no order of calls. The tables stay separate because one number can occur in
// two of them: -112 is ZSESSIONEXPIRED as a result but ZOO_EXPIRED_SESSION_STATE as a state. Codes
// outside the transient list, success included, count as not transient.
bool Client::isTransientResult(int code) {
    switch (code) {
        case ZRUNTIMEINCONSISTENCY:
        case ZCONNECTIONLOSS:
        case ZOPERATIONTIMEOUT:
        case ZINVALIDSTATE:
        case ZSESSIONEXPIRED:
        case ZCLOSING:
        case ZSESSIONMOVED:
            return true;
        default:
            return false;
    }
}

std::string Client::resultText(int code) {
    // Remains the name of a code that has no case below, while the number itself is still printed.
    const char* name = "UNKNOWN";
    switch (code) {
        case 0:
            name = "ZOK";
            break;
        case -1:
            name = "ZSYSTEMERROR";
            break;
        case -2:
            name = "ZRUNTIMEINCONSISTENCY";
            break;
        case -3:
            name = "ZDATAINCONSISTENCY";
            break;
        case -4:
            name = "ZCONNECTIONLOSS";
            break;
        case -5:
            name = "ZMARSHALLINGERROR";
            break;
        case -6:
            name = "ZUNIMPLEMENTED";
            break;
        case -7:
            name = "ZOPERATIONTIMEOUT";
            break;
        case -8:
            name = "ZBADARGUMENTS";
            break;
        case -9:
            name = "ZINVALIDSTATE";
            break;
        case -101:
            name = "ZNONODE";
            break;
        case -102:
            name = "ZNOAUTH";
            break;
        case -112:
            name = "ZSESSIONEXPIRED";
            break;
        case -115:
            name = "ZAUTHFAILED";
            break;
        case -116:
            name = "ZCLOSING";
            break;
        case -118:
            name = "ZSESSIONMOVED";
            break;
        default:
            break;
    }
    std::string text = std::to_string(code) + " (" + name;
    // The check keeps a null pointer from being joined to a string, which is undefined; the text
    // then closes right after the name. Code -101 gives "-101 (ZNONODE: no node)".
    if (const char* description = zerror(code); description != nullptr) {
        text += std::string(": ") + description;
    }
    return text + ")";
}

std::string Client::stateName(int state) {
    switch (state) {
        case 1:
            return "ZOO_CONNECTING_STATE";
        case 2:
            return "ZOO_ASSOCIATING_STATE";
        case 3:
            return "ZOO_CONNECTED_STATE";
        case -113:
            return "ZOO_AUTH_FAILED_STATE";
        case -112:
            return "ZOO_EXPIRED_SESSION_STATE";
        default:
            // Keeps the number of an unlisted state, so 0 becomes "UNKNOWN_STATE(0)".
            return "UNKNOWN_STATE(" + std::to_string(state) + ")";
    }
}

std::string Client::eventName(int type) {
    switch (type) {
        case 1:
            return "ZOO_CREATED_EVENT";
        case 2:
            return "ZOO_DELETED_EVENT";
        case 3:
            return "ZOO_CHANGED_EVENT";
        case 4:
            return "ZOO_CHILD_EVENT";
        // Negative event types are unrelated to the result codes of the same number: -1 is
        // ZSYSTEMERROR in resultText.
        case -1:
            return "ZOO_SESSION_EVENT";
        case -2:
            return "ZOO_NOTWATCHING_EVENT";
        default:
            return "UNKNOWN_EVENT(" + std::to_string(type) + ")";
    }
}

std::string Client::targetName(WatchTarget target) {
    // The cast selects the int overload; without it this function would call itself.
    return targetName(static_cast<int>(target));
}

std::string Client::targetName(int target) {
    switch (target) {
        case 0:
            return "None";
        case 1:
            return "CurrentConfig";
        case 2:
            return "CollectorNode";
        // The values are not consecutive: 3 has no case and becomes "UNKNOWN_TARGET(3)".
        case 4:
            return "KafkaNode";
        default:
            return "UNKNOWN_TARGET(" + std::to_string(target) + ")";
    }
}

}  // namespace Common::ZooKeeper
