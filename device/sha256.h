#ifndef SHA256_H
#define SHA256_H

#include <QByteArray>
#include <QtGlobal>

// SHA-256 through OpenSSL's libcrypto, which uses the processor's SHA instructions where it has
// them: hashing a large image must never be slower than sending it. Every SHA-256 the programs
// compute goes through here.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void addData(const char *data, qint64 size);
    void addData(const QByteArray &data) { addData(data.constData(), data.size()); }
    // The digest of everything added so far (32 bytes); the hash can go on taking data after.
    [[nodiscard]] QByteArray result() const;
    // Starts again from no data.
    void reset();

    [[nodiscard]] static QByteArray hash(const QByteArray &data);

private:
    struct Context;
    Context *m_context = nullptr;
};

#endif // SHA256_H
