// nginx finds the server of a request's Host among the exact server names
// through a hash with no secret: key = key * 31 + byte over the lower-cased
// name, in a machine word (ngx_hash_key_lc), and bucket = key % size, where
// nginx tries every size from about names / (bucket size / 16) up to
// server_names_hash_max_size and takes the first at which every bucket's
// names fit server_names_hash_bucket_size. When none does, it falls back to
// the largest size and fails (every change of every site is refused) once
// one bucket holds more than 64 KiB of names.
//
// Anyone can compute keys, and names of one full key share a bucket at
// every size, so they alone can defeat every size: an account's names
// could then make another account's next name fail. Names of different keys
// only share a bucket at sizes that divide the difference of their keys;
// with the include's maximum size (scripts/host-files/nginx-qorin.conf) far
// above the host's number of names, no bounded set of names covers every
// size (docs/sites-and-php.md: "nginx's server-name table"). So the names
// of one key are what the agent bounds: one per account, and together no
// more than a bucket holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qorin::ops::sites {

// server_names_hash_bucket_size of the include.
inline constexpr std::size_t kServerNameBucketBytes = 65472;
// What one bucket holds of names: its size less the pointer that ends it.
inline constexpr std::size_t kServerNameBucketRoom = kServerNameBucketBytes - sizeof(void*);
// server_names_hash_max_size of the include.
inline constexpr std::size_t kServerNameTableMaxSize = 16777216;
// The most names the agent's sites serve together. nginx tries sizes from
// names / 127 up; above a hundredth of the maximum size it tries only the
// last thousand sizes, which a few thousand crafted names could defeat.
inline constexpr std::size_t kMaxHostServerNames = 160000;
static_assert(kMaxHostServerNames < kServerNameTableMaxSize / 100);
// The most names one account's sites serve together: defeating every size
// up to S takes about S / 6 names crafted in concert, and each defeated size
// costs nginx a pass over its table while it reads its configuration, so
// this bounds how much one account can slow every validation down.
inline constexpr std::size_t kMaxAccountServerNames = 10000;

// Names nginx puts in the hash beside the sites': the empty name of the
// include's own servers (key 0) and Debian's default server's "_" (key 95).
// Names of their keys share a bucket with them.
inline constexpr std::string_view kNginxOwnServerNames[] = {"", "_"};

// nginx's ngx_hash_key_lc over `name`, in nginx's word (64 bits here).
std::uint64_t server_name_hash_key(std::string_view name);

// The bytes `name` takes in a bucket (NGX_HASH_ELT_SIZE): the value
// pointer, a two-byte length and the name, padded to a pointer's size.
std::size_t server_name_bucket_bytes(std::string_view name);

}  // namespace qorin::ops::sites
