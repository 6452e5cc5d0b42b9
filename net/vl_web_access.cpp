// The web port's access key and the slow-down of wrong keys.
#include "net/vl_web_access.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>

namespace {

// A wrong key is forgotten after this long without another.
constexpr uint32_t THROTTLE_FORGET_MS = 10 * 60 * 1000;
constexpr int32_t THROTTLE_FIRST_MS = 1000;
constexpr int32_t THROTTLE_MAX_MS = 64000;

VlKeyThrottle::Entry* findEntry(VlKeyThrottle* t, uint32_t address)
{
    for (auto& e : t->entries)
        if (e.address == address && address != 0)
            return &e;
    return nullptr;
}

}  // namespace

std::string vl_webKeyNew()
{
    uint8_t bytes[16];
    size_t have = 0;
    while (have < sizeof bytes) {
        const ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return "";
        have += static_cast<size_t>(n);
    }
    std::string key;
    for (uint8_t b : bytes) {
        char two[3];
        snprintf(two, sizeof two, "%02x", b);
        key += two;
    }
    return key;
}

std::string vl_webKeyFromTarget(const std::string& target)
{
    const size_t q = target.find('?');
    if (q == std::string::npos)
        return "";
    const std::string query = target.substr(q + 1, target.find('#', q) - q - 1);
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string::npos)
            amp = query.size();
        if (query.compare(pos, 2, "k=") == 0)
            return query.substr(pos + 2, amp - pos - 2);
        pos = amp + 1;
    }
    return "";
}

bool vl_webKeyEqual(const std::string& given, const std::string& runKey)
{
    if (runKey.empty())
        return false;
    // Every byte of the run key is looked at whatever the given one holds.
    unsigned diff = given.size() != runKey.size() ? 1u : 0u;
    for (size_t i = 0; i < runKey.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff |= g ^ static_cast<unsigned char>(runKey[i]);
    }
    return diff == 0;
}

void vl_keyThrottleInit(VlKeyThrottle* t) { *t = VlKeyThrottle{}; }

int32_t vl_keyThrottleWait(const VlKeyThrottle* t, uint32_t address, uint32_t nowMs)
{
    const VlKeyThrottle::Entry* e = findEntry(const_cast<VlKeyThrottle*>(t), address);
    if (e == nullptr || e->wrong < VL_KEY_FREE_TRIES)
        return 0;
    const uint32_t since = nowMs - e->lastMs;
    if (since >= THROTTLE_FORGET_MS)
        return 0;
    const int32_t doublings = e->wrong - VL_KEY_FREE_TRIES;
    int32_t wait = THROTTLE_FIRST_MS;
    for (int32_t i = 0; i < doublings && wait < THROTTLE_MAX_MS; ++i)
        wait *= 2;
    wait = wait < THROTTLE_MAX_MS ? wait : THROTTLE_MAX_MS;
    return since >= static_cast<uint32_t>(wait) ? 0 : wait - static_cast<int32_t>(since);
}

void vl_keyThrottleWrong(VlKeyThrottle* t, uint32_t address, uint32_t nowMs)
{
    if (address == 0)
        return;
    VlKeyThrottle::Entry* e = findEntry(t, address);
    if (e != nullptr && nowMs - e->lastMs >= THROTTLE_FORGET_MS)
        e->wrong = 0;
    if (e == nullptr) {
        // A free entry, else the one whose last wrong key is oldest.
        e = &t->entries[0];
        for (auto& c : t->entries) {
            if (c.address == 0) {
                e = &c;
                break;
            }
            if (nowMs - c.lastMs > nowMs - e->lastMs)
                e = &c;
        }
        *e = VlKeyThrottle::Entry{address, 0, nowMs};
    }
    e->wrong += e->wrong < 1000 ? 1 : 0;
    e->lastMs = nowMs;
}

void vl_keyThrottleGood(VlKeyThrottle* t, uint32_t address)
{
    VlKeyThrottle::Entry* e = findEntry(t, address);
    if (e != nullptr)
        *e = VlKeyThrottle::Entry{};
}
