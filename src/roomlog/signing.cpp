/*
 * Wraps libsodium's Ed25519. ensure_sodium initialises the library once. A SigningKey can only be
 * made through from_seed or generate, which both initialise first. Node ids convert to and from
 * keys through the hex helpers.
 */
#include "roomlog/signing.hpp"

#include <cstdlib>
#include <mutex>

#include <sodium.h>

#include "base/text.hpp"

namespace qvn {

void ensure_sodium() {
    static std::once_flag once;
    // call_once makes concurrent first callers wait until initialisation has finished.
    std::call_once(once, [] {
        // Fails only when the system has no randomness source; nothing can be signed then.
        if (sodium_init() < 0) std::abort();
    });
}

SigningKey SigningKey::from_seed(std::span<const uint8_t, 32> seed) {
    ensure_sodium();
    SigningKey key;
    std::copy(seed.begin(), seed.end(), key.seed_.begin());
    // Deriving from the stored seed fills both the 64-byte secret and the public key.
    crypto_sign_seed_keypair(key.public_key_.data(), key.secret_.data(), key.seed_.data());
    return key;
}

SigningKey SigningKey::generate() {
    ensure_sodium();
    KeySeed seed;
    randombytes_buf(seed.data(), seed.size());
    SigningKey key = from_seed(seed);
    // Only this local copy of the seed is wiped; the returned key keeps its own.
    sodium_memzero(seed.data(), seed.size());
    return key;
}

SigningKey::SigningKey(const SigningKey& other)
    : seed_(other.seed_), secret_(other.secret_), public_key_(other.public_key_) {}

SigningKey& SigningKey::operator=(const SigningKey& other) {
    seed_ = other.seed_;
    secret_ = other.secret_;
    public_key_ = other.public_key_;
    return *this;
}

SigningKey::~SigningKey() {
    // Only the seed and secret are wiped; the public key is not secret.
    sodium_memzero(seed_.data(), seed_.size());
    sodium_memzero(secret_.data(), secret_.size());
}

std::string SigningKey::node_id() const { return node_id_of(public_key_); }

Signature SigningKey::sign(std::span<const uint8_t> message) const {
    Signature sig;
    // There is no ensure_sodium call here because every SigningKey comes from from_seed, which
    // already initialised the library.
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
    return sig;
}

// Returns true only when libsodium reports 0; any other result means the signature is refused.
bool verify_signature(const PublicKey& key, std::span<const uint8_t> message, std::span<const uint8_t, 64> signature) {
    ensure_sodium();
    // libsodium's verify (1.0.18) is strict unless built with ED25519_COMPAT: canonical S,
    // canonical A, no small-order R or A. The tests hold it to that.
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

bool verify_signature(const PublicKey& key, std::span<const uint8_t> message, const Signature& signature) {
    // The fixed 64-byte extent matches Signature, so the conversion needs no size check.
    return verify_signature(key, message, std::span<const uint8_t, 64>(signature));
}

std::optional<PublicKey> public_key_from_node_id(std::string_view node_id) { return node_key_from_hex(node_id); }

std::string node_id_of(const PublicKey& key) { return node_key_hex(key); }

}  // namespace qvn
