#include "sha256.h"

#include <openssl/evp.h>

#include <limits>

struct Sha256::Context
{
    EVP_MD_CTX *md = nullptr;
};

Sha256::Sha256() : m_context(new Context)
{
    m_context->md = EVP_MD_CTX_new();
    // Only an allocation can fail here; a hash that silently stays empty would name no image.
    Q_CHECK_PTR(m_context->md);
    reset();
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(m_context->md);
    delete m_context;
}

void Sha256::reset()
{
    const int ok = EVP_DigestInit_ex(m_context->md, EVP_sha256(), nullptr);
    Q_ASSERT(ok == 1);
    Q_UNUSED(ok);
}

void Sha256::addData(const char *data, qint64 size)
{
    while (size > 0) {
        const size_t piece = size_t(qMin<qint64>(size, std::numeric_limits<int>::max()));
        const int ok = EVP_DigestUpdate(m_context->md, data, piece);
        Q_ASSERT(ok == 1);
        Q_UNUSED(ok);
        data += piece;
        size -= qint64(piece);
    }
}

QByteArray Sha256::result() const
{
    // Finishing consumes the context, so finish a copy and keep ours open for more data.
    EVP_MD_CTX *copy = EVP_MD_CTX_new();
    Q_CHECK_PTR(copy);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok = EVP_MD_CTX_copy_ex(copy, m_context->md) == 1 &&
                    EVP_DigestFinal_ex(copy, digest, &length) == 1;
    EVP_MD_CTX_free(copy);
    Q_ASSERT(ok);
    if (!ok)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(digest), int(length));
}

QByteArray Sha256::hash(const QByteArray &data)
{
    Sha256 sha;
    sha.addData(data);
    return sha.result();
}
