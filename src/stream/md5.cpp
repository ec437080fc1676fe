// MD5 digests of whole files, through OpenSSL's EVP digest interface.
#include <openssl/evp.h>

#include <cstdio>

#include "progress/progress.h"
#include "stream/stream.h"

// The file is hashed in 4 KiB reads. A short read is taken as the end, so a read error ends the
// hash early rather than failing it. A file that cannot be opened gets neither a progress step nor
// any hashing.
Md5Digest md5OfFile(const std::string& path) {
    Md5Digest digest{};
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return digest;
    ProgressStep step("digest", readingOf(path));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    unsigned char buffer[4096];
    for (;;) {
        size_t got = fread(buffer, 1, sizeof buffer, f);
        if (got == 0) break;
        EVP_DigestUpdate(ctx, buffer, got);
        if (got != sizeof buffer) break;
    }
    fclose(f);
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest.data(), &length);
    EVP_MD_CTX_free(ctx);
    return digest;
}

// A missing file is false without hashing anything.
bool md5Matches(const Md5Digest& stored, const std::string& path) {
    if (!fileExists(path)) return false;
    return md5OfFile(path) == stored;
}

// context holds an EVP_MD_CTX, set up for MD5 here and freed by the destructor.
Md5Accumulator::Md5Accumulator() : context(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context), EVP_md5(), nullptr);
}

Md5Accumulator::~Md5Accumulator() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context)); }

void Md5Accumulator::add(const void* bytes, size_t n) {
    // Empty pieces are skipped.
    if (n) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context), bytes, n);
}

// Finalizes the EVP context, so by the header's rule add is not called after this.
Md5Digest Md5Accumulator::finish() {
    Md5Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context), digest.data(), &length);
    return digest;
}
