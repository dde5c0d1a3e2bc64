#include "support/test_certs.hpp"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <ctime>
#include <fstream>

namespace qvn::quic {

namespace {

struct Key {
    gnutls_x509_privkey_t k = nullptr;
    ~Key() {
        if (k) gnutls_x509_privkey_deinit(k);
    }
};
struct Crt {
    gnutls_x509_crt_t c = nullptr;
    ~Crt() {
        if (c) gnutls_x509_crt_deinit(c);
    }
};

Status check(int rv, const char* what) {
    if (rv < 0) return error(std::string(what) + ": " + gnutls_strerror(rv));
    return {};
}

Result<std::string> export_crt(gnutls_x509_crt_t c) {
    gnutls_datum_t out{nullptr, 0};
    if (auto st = check(gnutls_x509_crt_export2(c, GNUTLS_X509_FMT_PEM, &out), "export certificate"); !st)
        return error(st.error());
    std::string s(reinterpret_cast<char*>(out.data), out.size);
    gnutls_free(out.data);
    return s;
}

Result<std::string> export_key(gnutls_x509_privkey_t k) {
    gnutls_datum_t out{nullptr, 0};
    if (auto st = check(gnutls_x509_privkey_export2(k, GNUTLS_X509_FMT_PEM, &out), "export key"); !st)
        return error(st.error());
    std::string s(reinterpret_cast<char*>(out.data), out.size);
    gnutls_free(out.data);
    return s;
}

Status fill(gnutls_x509_crt_t c, gnutls_x509_privkey_t k, const std::string& cn) {
    unsigned char serial[16];
    randombytes_buf(serial, sizeof serial);
    serial[0] &= 0x7f;
    std::time_t now = std::time(nullptr);
    if (auto st = check(gnutls_x509_crt_set_version(c, 3), "version"); !st) return st;
    if (auto st = check(gnutls_x509_crt_set_serial(c, serial, sizeof serial), "serial"); !st) return st;
    if (auto st = check(gnutls_x509_crt_set_activation_time(c, now - 3600), "activation"); !st) return st;
    if (auto st = check(gnutls_x509_crt_set_expiration_time(c, now + 7 * 24 * 3600), "expiration"); !st) return st;
    if (auto st = check(gnutls_x509_crt_set_dn_by_oid(c, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), unsigned(cn.size())),
                        "name");
        !st)
        return st;
    return check(gnutls_x509_crt_set_key(c, k), "key");
}

Status write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    if (!f) return error("could not write " + p.string());
    return {};
}

}  // namespace

Result<TestCerts> make_test_certs(const std::filesystem::path& dir, const std::vector<std::string>& dns_names,
                                  const std::vector<std::string>& ip_addresses) {
    if (sodium_init() < 0) return error("libsodium failed to start");
    Key ca_key, key;
    Crt ca, crt;
    if (auto st = check(gnutls_x509_privkey_init(&ca_key.k), "key"); !st) return error(st.error());
    if (auto st = check(gnutls_x509_privkey_generate(ca_key.k, GNUTLS_PK_ECDSA,
                                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
                        "generate CA key");
        !st)
        return error(st.error());
    if (auto st = check(gnutls_x509_privkey_init(&key.k), "key"); !st) return error(st.error());
    if (auto st = check(gnutls_x509_privkey_generate(key.k, GNUTLS_PK_ECDSA,
                                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
                        "generate key");
        !st)
        return error(st.error());

    gnutls_x509_crt_init(&ca.c);
    if (auto st = fill(ca.c, ca_key.k, "qvn test CA"); !st) return error(st.error());
    gnutls_x509_crt_set_basic_constraints(ca.c, 1, -1);
    gnutls_x509_crt_set_key_usage(ca.c, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN);
    if (auto st = check(gnutls_x509_crt_sign2(ca.c, ca.c, ca_key.k, GNUTLS_DIG_SHA256, 0), "sign CA"); !st)
        return error(st.error());

    gnutls_x509_crt_init(&crt.c);
    if (auto st = fill(crt.c, key.k, dns_names.empty() ? "relay" : dns_names[0]); !st) return error(st.error());
    gnutls_x509_crt_set_basic_constraints(crt.c, 0, -1);
    gnutls_x509_crt_set_key_usage(crt.c, GNUTLS_KEY_DIGITAL_SIGNATURE);
    gnutls_x509_crt_set_key_purpose_oid(crt.c, GNUTLS_KP_TLS_WWW_SERVER, 0);
    for (auto& n : dns_names)
        gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_DNSNAME, n.data(), unsigned(n.size()),
                                             GNUTLS_FSAN_APPEND);
    for (auto& ip : ip_addresses) {
        unsigned char raw[16];
        unsigned len = 0;
        if (inet_pton(AF_INET, ip.c_str(), raw) == 1) len = 4;
        else if (inet_pton(AF_INET6, ip.c_str(), raw) == 1) len = 16;
        else return error("not an IP address: " + ip);
        gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_IPADDRESS, raw, len, GNUTLS_FSAN_APPEND);
    }
    if (auto st = check(gnutls_x509_crt_sign2(crt.c, ca.c, ca_key.k, GNUTLS_DIG_SHA256, 0), "sign"); !st)
        return error(st.error());

    TestCerts out{dir / "ca.pem", dir / "relay.pem", dir / "relay-key.pem"};
    auto ca_pem = export_crt(ca.c);
    auto crt_pem = export_crt(crt.c);
    auto key_pem = export_key(key.k);
    if (!ca_pem || !crt_pem || !key_pem) return error("could not export the test certificates");
    if (auto st = write(out.ca_file, *ca_pem); !st) return error(st.error());
    if (auto st = write(out.cert_file, *crt_pem + *ca_pem); !st) return error(st.error());
    if (auto st = write(out.key_file, *key_pem); !st) return error(st.error());
    return out;
}

}  // namespace qvn::quic
