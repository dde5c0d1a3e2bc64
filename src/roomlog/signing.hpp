#pragma once
// This PC's Ed25519 identity: a 32-byte seed (the bytes of key.bin) and the key pair made from it.
// The public key is the node id. Signing and strict verification of detached signatures.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qvn {

using PublicKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;
using KeySeed = std::array<uint8_t, 32>;

// Holds the secret key; copies are allowed (the App and the endpoint each keep one) and every
// copy wipes its secret bytes when it goes.
class SigningKey {
public:
    // The key pair of a seed; the same seed always gives the same pair.
    static SigningKey from_seed(std::span<const uint8_t, 32> seed);
    // A fresh random identity.
    static SigningKey generate();

    SigningKey(const SigningKey& other);
    SigningKey& operator=(const SigningKey& other);
    ~SigningKey();

    const KeySeed& seed() const { return seed_; }
    const PublicKey& public_key() const { return public_key_; }
    // 64 lowercase hex digits of the public key.
    std::string node_id() const;

    Signature sign(std::span<const uint8_t> message) const;

private:
    SigningKey() = default;

    KeySeed seed_{};
    std::array<uint8_t, 64> secret_{};  // libsodium's form: seed then public key
    PublicKey public_key_{};
};

// Strict Ed25519 verification: refuses a scalar S that is not fully reduced, and an R point or
// public key of small order or not canonically encoded.
bool verify_signature(const PublicKey& key, std::span<const uint8_t> message, const Signature& signature);
bool verify_signature(const PublicKey& key, std::span<const uint8_t> message, std::span<const uint8_t, 64> signature);

// The key of a node id (exactly 64 lowercase hex digits); nothing for any other text.
std::optional<PublicKey> public_key_from_node_id(std::string_view node_id);
std::string node_id_of(const PublicKey& key);

// Makes sure libsodium is initialised; safe from any thread, any number of times.
void ensure_sodium();

}  // namespace qvn
