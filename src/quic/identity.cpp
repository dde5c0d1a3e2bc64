#include "quic/identity.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <ctime>

namespace qvn::quic {

namespace {

std::string gnutls_text(const char* what, int rv) { return std::string(what) + ": " + gnutls_strerror(rv); }

struct X509Key {
    gnutls_x509_privkey_t k = nullptr;
    ~X509Key() { if (k) gnutls_x509_privkey_deinit(k); }
};
struct X509Crt {
    gnutls_x509_crt_t c = nullptr;
    ~X509Crt() { if (c) gnutls_x509_crt_deinit(c); }
};
struct PrivKey {
    gnutls_privkey_t k = nullptr;
    ~PrivKey() { if (k) gnutls_privkey_deinit(k); }
};

// GnuTLS must sign what libsodium verifies with the same key, or the certificate would not prove the node id.
Status self_test(gnutls_x509_privkey_t key, const NodeId& pk) {
    PrivKey priv;
    int rv = gnutls_privkey_init(&priv.k);
    if (rv == 0) rv = gnutls_privkey_import_x509(priv.k, key, 0);
    if (rv != 0) return error(gnutls_text("identity key import failed", rv));
    static const unsigned char msg[] = "qo-mirrowen identity self-test";
    gnutls_datum_t data{const_cast<unsigned char*>(msg), sizeof msg - 1};
    gnutls_datum_t sig{nullptr, 0};
    rv = gnutls_privkey_sign_data2(priv.k, GNUTLS_SIGN_EDDSA_ED25519, 0, &data, &sig);
    if (rv != 0) return error(gnutls_text("identity key cannot sign", rv));
    bool good = sig.size == crypto_sign_BYTES &&
                crypto_sign_verify_detached(sig.data, msg, sizeof msg - 1, pk.data()) == 0;
    gnutls_free(sig.data);
    if (!good) return error("identity key self-test failed: TLS and signing keys disagree");
    return {};
}

}  // namespace

Result<std::unique_ptr<TlsIdentity>> TlsIdentity::make(const std::array<uint8_t, 32>& seed) {
    if (sodium_init() < 0) return error("libsodium failed to start");
    std::unique_ptr<TlsIdentity> id(new TlsIdentity());
    id->node_id_ = node_id_from_seed(seed);

    X509Key key;
    int rv = gnutls_x509_privkey_init(&key.k);
    gnutls_datum_t x{id->node_id_.data(), 32};
    gnutls_datum_t k{const_cast<uint8_t*>(seed.data()), 32};
    if (rv == 0) rv = gnutls_x509_privkey_import_ecc_raw(key.k, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
    if (rv != 0) return error(gnutls_text("identity key import failed", rv));
    if (auto st = self_test(key.k, id->node_id_); !st) return error(st.error());

    X509Crt crt;
    rv = gnutls_x509_crt_init(&crt.c);
    if (rv == 0) rv = gnutls_x509_crt_set_version(crt.c, 3);
    unsigned char serial[16];
    randombytes_buf(serial, sizeof serial);
    serial[0] &= 0x7f;
    if (rv == 0) rv = gnutls_x509_crt_set_serial(crt.c, serial, sizeof serial);
    time_t now = time(nullptr);
    if (rv == 0) rv = gnutls_x509_crt_set_activation_time(crt.c, now - 3600);
    if (rv == 0) rv = gnutls_x509_crt_set_expiration_time(crt.c, now + 10LL * 365 * 24 * 3600);
    std::string cn = node_id_hex(id->node_id_);
    if (rv == 0) rv = gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size());
    if (rv == 0) rv = gnutls_x509_crt_set_key(crt.c, key.k);
    if (rv == 0) rv = gnutls_x509_crt_set_basic_constraints(crt.c, 0, -1);
    if (rv == 0) rv = gnutls_x509_crt_set_key_usage(crt.c, GNUTLS_KEY_DIGITAL_SIGNATURE);
    if (rv == 0) rv = gnutls_x509_crt_sign2(crt.c, crt.c, key.k, GNUTLS_DIG_SHA512, 0);
    if (rv != 0) return error(gnutls_text("identity certificate failed", rv));

    rv = gnutls_certificate_allocate_credentials(&id->cred_);
    if (rv == 0) rv = gnutls_certificate_set_x509_key(id->cred_, &crt.c, 1, key.k);
    if (rv != 0) return error(gnutls_text("identity credentials failed", rv));
    return id;
}

TlsIdentity::~TlsIdentity() {
    if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<NodeId> peer_node_id(gnutls_session_t session) {
    unsigned int n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    if (!certs || n != 1) return error("the peer presented " + std::to_string(n) + " certificates, not one");
    X509Crt crt;
    int rv = gnutls_x509_crt_init(&crt.c);
    if (rv == 0) rv = gnutls_x509_crt_import(crt.c, &certs[0], GNUTLS_X509_FMT_DER);
    if (rv != 0) return error(gnutls_text("unreadable peer certificate", rv));
    if (gnutls_x509_crt_get_pk_algorithm(crt.c, nullptr) != GNUTLS_PK_EDDSA_ED25519)
        return error("the peer certificate is not an Ed25519 key");
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{nullptr, 0}, y{nullptr, 0};
    rv = gnutls_x509_crt_get_pk_ecc_raw(crt.c, &curve, &x, &y);
    if (rv != 0) return error(gnutls_text("unreadable peer key", rv));
    Result<NodeId> out = error("the peer key is not a 32-byte Ed25519 key");
    if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        NodeId id{};
        std::copy(x.data, x.data + 32, id.begin());
        out = id;
    }
    gnutls_free(x.data);
    gnutls_free(y.data);
    return out;
}

}  // namespace qvn::quic
