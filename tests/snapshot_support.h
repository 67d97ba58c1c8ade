// Helpers of the snapshot tests: reading back databases and files that a
// snapshot wrote, and the expected bytes of metatable records.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include <rerido2vore/rerido2vore.h>

#include "pss_store.h"
#include "sim_fixture.h"
#include "store_walk.h"
#include "test_support.h"

namespace snaptest {

using test_support::be32;
using test_support::metatable_uri;

// Every entry of the database uri (any scheme the store opens in mode 1),
// key bytes to value bytes. *st receives the status that ended the read (0
// when the whole database was read).
inline std::map<std::string, std::string> read_db(const std::string &uri, uint32_t *st) {
    std::map<std::string, std::string> out;
    *st = rerido::store_walk::read_entries(uri, &out);
    return out;
}

inline std::map<std::string, std::string> read_db(const std::string &uri) {
    uint32_t st = 0;
    auto out = read_db(uri, &st);
    EXPECT_EQ(st, 0u) << "reading " << uri;
    return out;
}

// The 268-byte metatable record as the snapshot writes it: the base URI
// cut to 255 bytes, so its field always ends with a zero.
inline std::string meta_rec(uint32_t type, uint32_t uuid, const std::string &baseuri,
                            uint32_t filekind) {
    return test_support::make_record(type, uuid, baseuri.substr(0, 255), filekind);
}

// A key as the metatable stores it: the URI with its NUL.
inline std::string meta_key(const std::string &uri) {
    return uri + std::string(1, '\0');
}

// A uriinfo as the snapshot driver hands one to a writer: the fields given,
// every other one zero.
inline uriinfo info_for(const char *uri, uint32_t type, const char *baseuri = "",
                        uint32_t uuid = 0) {
    uriinfo i;
    std::memset(&i, 0, sizeof i);
    i.uri = uri;
    i.baseuri = baseuri;
    i.uuid = uuid;
    i.type = type;
    return i;
}

// Stores one entry into a volatile database through the control API.
inline void put(const std::string &uri, const std::string &key, const std::string &val) {
    ASSERT_EQ(pss_sim_put(uri.c_str(), key.data(), static_cast<uint32_t>(key.size()), val.data(),
                          static_cast<uint32_t>(val.size())),
              0u)
        << uri;
}

}  // namespace snaptest
