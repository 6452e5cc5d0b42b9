// The web port's access key and the slow-down of wrong keys.
//
// A key is 128 random bits from getrandom(), written as 32 lower-case hex
// digits; a browser brings it in the address's fragment (#k=...), which the
// page passes on in the WebSocket's request target (?k=...).  Keys are
// compared in constant time and must never be written to a log.
#pragma once

#include <cstdint>
#include <string>

// A new key; "" when the system gave no random bytes.
std::string vl_webKeyNew();
// The value of k= in a request target's query ("" when there is none).
std::string vl_webKeyFromTarget(const std::string& target);
// Whether the key a client gave equals the run's key, in time that depends
// only on the run key's length; an empty run key matches nothing.
bool vl_webKeyEqual(const std::string& given, const std::string& runKey);

// Wrong keys per address: the first VL_KEY_FREE_TRIES wrong keys cost
// nothing; after that each further try from the address is heard only once
// a wait has passed since its last wrong key, 1 s doubling up to 64 s.  An
// address quiet for 10 minutes is forgotten, and a good key forgets it too.
// Holds up to VL_KEY_ADDRESSES addresses; a newcomer replaces the entry
// used longest ago.
constexpr int32_t VL_KEY_FREE_TRIES = 3;
constexpr int32_t VL_KEY_ADDRESSES = 64;
struct VlKeyThrottle {
    struct Entry {
        uint32_t address;  // IPv4, host byte order; 0 = free
        int32_t wrong;     // wrong keys in a row
        uint32_t lastMs;   // time of the last wrong key
    } entries[VL_KEY_ADDRESSES];
};
void vl_keyThrottleInit(VlKeyThrottle* t);
// Milliseconds until a try from the address is heard (0: now).
int32_t vl_keyThrottleWait(const VlKeyThrottle* t, uint32_t address, uint32_t nowMs);
void vl_keyThrottleWrong(VlKeyThrottle* t, uint32_t address, uint32_t nowMs);
void vl_keyThrottleGood(VlKeyThrottle* t, uint32_t address);
