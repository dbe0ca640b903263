/*
 * Turns secrets into a form that can stand in the settings file, and back again. Protecting a
 * value tries the desktop's secret service first and, when that declines, loads or creates the key
 * file and seals the value with AES-256-GCM. The stored text starts with a marker, and opening
 * follows that marker to the same source, with no fallback to the other. Calls to the secret
 * service run under a deadline kept by a helper thread, and its library is loaded at run time. Key
 * bytes live in a scoped object that wipes them.
 */
#include "velk_secret.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <nettle/gcm.h>
#include <nettle/memops.h>
#include <sys/random.h>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#ifdef VELK_HAVE_LIBSECRET
#include <dlfcn.h>

#include <libsecret/secret.h>
#endif

#include "velk_log.h"

namespace {

// The marker at the front of a stored value tells unprotect how to open it. Changing either text
// makes values already stored under it unreadable.
const char SEALED_PREFIX[] = "aead1:";
const char KEYRING_PREFIX[] = "keyring1:";

// Sizes in bytes. A sealed value is nonce, ciphertext and tag in a row, so an 8-byte secret gives
// 12 + 8 + 16 = 36 bytes, 48 characters in base64 and 54 with the marker.
enum { KEY_SIZE = 32, NONCE_SIZE = 12, TAG_SIZE = 16 };

/* Key material, wiped when it goes out of scope. */
struct Key {
    unsigned char bytes[KEY_SIZE];
    Key() { memset(bytes, 0, sizeof bytes); }
    // explicit_bzero is used because a compiler may drop a plain memset on memory that is about to
    // die.
    ~Key() { explicit_bzero(bytes, sizeof bytes); }
    // Copying is forbidden so that no second copy of the key outlives the wipe.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
};

/* AES-256-GCM from nettle, whose state lives on the stack. A cipher fetched from OpenSSL sets up
 * its provider's table of every algorithm first, some 3,900 allocations; freed again while the
 * core is being built, under what the core keeps, they left 140 KB of the heap written for good. */
class Gcm {
public:
    // The order of calls is fixed: key and nonce here, then authenticate, then encrypt or decrypt,
    // then tag.
    explicit Gcm(const Key& key, const unsigned char* nonce)
    {
        gcm_aes256_set_key(&ctx_, key.bytes);
        gcm_aes256_set_iv(&ctx_, NONCE_SIZE, nonce);
    }
    ~Gcm() { explicit_bzero(&ctx_, sizeof ctx_); }
    Gcm(const Gcm&) = delete;
    Gcm& operator=(const Gcm&) = delete;

    // Adds data that the tag covers but that is not part of the output. It must come before
    // encrypt or decrypt, as GCM hashes it ahead of the ciphertext.
    void authenticate(const QByteArray& data)
    {
        gcm_aes256_update(&ctx_, size_t(data.size()), reinterpret_cast<const uint8_t*>(data.constData()));
    }
    void encrypt(const unsigned char* clear, size_t size, unsigned char* cipher)
    {
        gcm_aes256_encrypt(&ctx_, size, cipher, clear);
    }
    void decrypt(const unsigned char* cipher, size_t size, unsigned char* clear)
    {
        gcm_aes256_decrypt(&ctx_, size, clear, cipher);
    }
    // Call last: the tag sums up the associated data and all the ciphertext processed so far.
    void tag(unsigned char* out) { gcm_aes256_digest(&ctx_, TAG_SIZE, out); }

private:
    gcm_aes256_ctx ctx_;
};

/* Bytes of the kernel's random source, which is seeded once the system has booted. */
bool randomBytes(unsigned char* buffer, size_t size)
{
    size_t done = 0;
    // getrandom may be interrupted by a signal or deliver less than asked, so the loop goes on
    // from the bytes already filled.
    while (done < size) {
        ssize_t n = getrandom(buffer + done, size - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Builds the text that ties a sealed value to its setting: label "pw" gives "razirur-settings/pw".
// Sealing and opening must build the same bytes, so changing the fixed part makes existing sealed
// values fail to open.
QByteArray associatedData(const QByteArray& label)
{
    return QByteArray("razirur-settings/") + label;
}

// Reads exactly size bytes or fails. End of file makes read return 0, which counts as failure, so
// a file that ends early cannot pass as a full key.
bool readAll(int fd, unsigned char* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Continues after short writes and signals until the whole buffer is written; on failure part of
// it may already be in the file.
bool writeAll(int fd, const unsigned char* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

/* A key file is used only when it is a regular file of the right size that only its owner,
 * this user, can read or write. */
bool keyFileIsSound(int fd, const QByteArray& path)
{
    // The checks use the open descriptor rather than the path, so they describe the very file that
    // is read afterwards, even if the path is replaced in between.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        velk_log(VELK_LOG_ERROR, "[settings]: Key file '%s' is not a regular file\n", path.constData());
        return false;
    }
    // Mode 0600 passes; 0640 is refused because its group read bit survives the mask.
    if (st.st_uid != geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        velk_log(VELK_LOG_ERROR, "[settings]: Key file '%s' is open to other users; not used\n",
                 path.constData());
        return false;
    }
    if (st.st_size != KEY_SIZE) {
        velk_log(VELK_LOG_ERROR, "[settings]: Key file '%s' has a wrong size\n", path.constData());
        return false;
    }
    return true;
}

// Of these results, KEY_MISSING alone lets loadKey create a file. An existing file that fails a
// check is KEY_UNUSABLE and is left as it is, since replacing it would lose the key to values
// already sealed.
enum KeyFileResult { KEY_READ, KEY_MISSING, KEY_UNUSABLE };

KeyFileResult readKeyFile(const QByteArray& path, Key* key)
{
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    int fd = open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return KEY_MISSING;
        velk_log(VELK_LOG_ERROR, "[settings]: Cannot open key file '%s': %s\n", path.constData(),
                 strerror(errno));
        return KEY_UNUSABLE;
    }
    bool ok = keyFileIsSound(fd, path) && readAll(fd, key->bytes, KEY_SIZE);
    close(fd);
    return ok ? KEY_READ : KEY_UNUSABLE;
}

/* Creates the key file exclusively, so two processes never write two different keys. */
KeyFileResult createKeyFile(const QByteArray& path, Key* key)
{
    // The directory has to exist before the open below, which would otherwise fail with ENOENT.
    QDir().mkpath(QFileInfo(QString::fromLocal8Bit(path)).absolutePath());
    // Mode 0600 is also what keyFileIsSound demands when the key is read back; the umask can
    // remove bits from it but not add any.
    int fd = open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Here KEY_MISSING means that the file has appeared since the first read; it sends loadKey
        // back to read it.
        if (errno == EEXIST)
            return KEY_MISSING;
        velk_log(VELK_LOG_ERROR, "[settings]: Cannot create key file '%s': %s\n", path.constData(),
                 strerror(errno));
        return KEY_UNUSABLE;
    }
    // The key is flushed to disk before success is reported, because a value sealed under a key
    // lost in a crash could not be opened again.
    bool ok = randomBytes(key->bytes, KEY_SIZE) && writeAll(fd, key->bytes, KEY_SIZE) && fsync(fd) == 0;
    close(fd);
    if (!ok) {
        // A partly written file must go: its size would be refused on each later run, and a file
        // that exists is not created anew.
        unlink(path.constData());
        velk_log(VELK_LOG_ERROR, "[settings]: Cannot write key file '%s'\n", path.constData());
        return KEY_UNUSABLE;
    }
    velk_log(VELK_LOG_INFO, "[settings]: Created key file '%s'\n", path.constData());
    return KEY_READ;
}

// protect asks for a missing key to be created; unprotect does not, since a fresh key could not
// open a value sealed under another.
bool loadKey(bool createWhenMissing, Key* key)
{
    QByteArray path = QFile::encodeName(VelkSecret::keyFilePath());
    KeyFileResult result = readKeyFile(path, key);
    if (result == KEY_MISSING && createWhenMissing) {
        result = createKeyFile(path, key);
        if (result == KEY_MISSING) // another process made it first
            result = readKeyFile(path, key);
    }
    if (result == KEY_MISSING)
        velk_log(VELK_LOG_ERROR, "[settings]: Key file '%s' is missing\n", path.constData());
    return result == KEY_READ;
}

// Writes to *sealed only on success. Each call draws a new nonce, because repeating one under the
// same key breaks GCM, so sealing the same text twice gives different results.
bool seal(const Key& key, const QByteArray& label, const QByteArray& clear, QByteArray* sealed)
{
    // One buffer holds all three parts. For a 5-byte secret it has 33 bytes, with the ciphertext
    // at offset 12 and the tag at 17.
    QByteArray out(NONCE_SIZE + clear.size() + TAG_SIZE, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    unsigned char* cipher = nonce + NONCE_SIZE;
    unsigned char* tag = cipher + clear.size();
    if (!randomBytes(nonce, NONCE_SIZE))
        return false;
    Gcm gcm(key, nonce);
    gcm.authenticate(associatedData(label));
    gcm.encrypt(reinterpret_cast<const unsigned char*>(clear.constData()), size_t(clear.size()), cipher);
    gcm.tag(tag);
    *sealed = QByteArray(SEALED_PREFIX) + out.toBase64();
    return true;
}

// Reverses seal and recomputes the tag over the label and ciphertext. A wrong key, another label
// or a changed byte all end in the same false, with *clear untouched.
bool unseal(const Key& key, const QByteArray& label, const QByteArray& sealed, QByteArray* clear)
{
    // sizeof counts the closing zero of the marker, so 7 - 1 = 6 characters are skipped.
    QByteArray raw = QByteArray::fromBase64(sealed.mid(int(sizeof SEALED_PREFIX) - 1));
    // At least 28 bytes are needed for nonce and tag. An empty secret has exactly that size and
    // passes with a cipherSize of 0.
    if (raw.size() < NONCE_SIZE + TAG_SIZE)
        return false;
    const int cipherSize = raw.size() - NONCE_SIZE - TAG_SIZE;
    auto* nonce = reinterpret_cast<const unsigned char*>(raw.constData());
    const unsigned char* cipher = nonce + NONCE_SIZE;
    const unsigned char* tag = cipher + cipherSize;
    QByteArray out(cipherSize, '\0');
    unsigned char expected[TAG_SIZE];
    Gcm gcm(key, nonce);
    gcm.authenticate(associatedData(label));
    gcm.decrypt(cipher, size_t(cipherSize), reinterpret_cast<unsigned char*>(out.data()));
    gcm.tag(expected);
    // memeql_sec takes the same time wherever the tags differ. The text is already decrypted at
    // this point, so it is wiped before the failure is returned.
    if (!memeql_sec(expected, tag, TAG_SIZE)) {
        explicit_bzero(out.data(), size_t(out.size()));
        return false;
    }
    *clear = out;
    return true;
}

#ifdef VELK_HAVE_LIBSECRET
/* Only a session bus offers the secret service; without one, libsecret would try to start a bus. */
bool sessionBusPresent()
{
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    return address != nullptr && address[0] != '\0';
}

/* libsecret and the GLib libraries under it, opened the first time a session bus is there to
 * offer the secret service: linked in, they would weigh on every process that never asks it
 * (about 200 KB written at load, and 1.5 MB of code). Never closed: the bus connection that
 * libsecret opens lives as long as the process. */
class Keyring {
public:
    /* Null when libsecret cannot be opened here; the reason is logged once. */
    static const Keyring* get()
    {
        // Built on the first call, once even with several threads. A failed load is remembered too
        // and not tried again in this process.
        static const Keyring keyring;
        return keyring.loaded_ ? &keyring : nullptr;
    }

    // decltype takes the signatures from the headers without using the functions themselves, so
    // these members add no link dependency.
    decltype(&secret_password_store_sync) store = nullptr;
    decltype(&secret_password_lookup_sync) lookup = nullptr;
    decltype(&secret_password_clear_sync) clear = nullptr;
    decltype(&secret_password_free) freePassword = nullptr;
    decltype(&g_cancellable_new) newCancellable = nullptr;
    decltype(&g_cancellable_cancel) cancel = nullptr;
    decltype(&g_object_unref) unref = nullptr;
    decltype(&g_error_free) freeError = nullptr;

private:
    Keyring()
    {
        // RTLD_NOW resolves the library's symbols here, so a broken installation fails at this
        // call and not in the middle of a later one.
        void* library = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            velk_log(VELK_LOG_INFO, "[settings]: Secret service not used: %s\n", dlerror());
            return;
        }
        // The GLib calls are found through libsecret, which depends on their libraries.
        loaded_ = bind(library, "secret_password_store_sync", &store) && bind(library, "secret_password_lookup_sync", &lookup)
            && bind(library, "secret_password_clear_sync", &clear) && bind(library, "secret_password_free", &freePassword)
            && bind(library, "g_cancellable_new", &newCancellable) && bind(library, "g_cancellable_cancel", &cancel)
            && bind(library, "g_object_unref", &unref) && bind(library, "g_error_free", &freeError);
    }

    // Looks up one symbol and reports whether it was found. The constructor chains the calls with
    // &&, so the first missing name ends the search and leaves loaded_ false.
    template <typename Function>
    static bool bind(void* library, const char* name, Function* function)
    {
        *function = reinterpret_cast<Function>(dlsym(library, name));
        if (*function == nullptr)
            velk_log(VELK_LOG_INFO, "[settings]: Secret service not used: %s is missing\n", name);
        return *function != nullptr;
    }

    bool loaded_ = false;
};

/* The keyring when a session bus offers it, else null. */
const Keyring* keyring()
{
    return sessionBusPresent() ? Keyring::get() : nullptr;
}

const SecretSchema* keyringSchema()
{
    static SecretSchema schema;
    static bool built = false;
    if (!built) {
        // The zeroed remainder matters: libsecret reads attributes up to the first null name, here
        // the one after "file".
        memset(&schema, 0, sizeof schema);
        schema.name = "org.quorin.razirur.Setting";
        schema.flags = SECRET_SCHEMA_NONE;
        schema.attributes[0].name = "setting";
        schema.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        schema.attributes[1].name = "file";
        schema.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        built = true;
    }
    return &schema;
}

/* A keyring that waits for a prompt, or a service that never answers, must not hold the
 * caller for good: each call is cancelled after a few seconds and the key file serves. */
class KeyringDeadline {
public:
    explicit KeyringDeadline(const Keyring& keyring)
        : keyring_(keyring), cancellable_(keyring.newCancellable()), watcher_([this] { watch(); })
    {
    }
    // The order matters: done_ is set under the mutex so that the watcher cannot miss it, and the
    // thread is joined before the cancellable is released because it may still be cancelling it.
    ~KeyringDeadline()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        watcher_.join();
        keyring_.unref(cancellable_);
    }
    KeyringDeadline(const KeyringDeadline&) = delete;
    KeyringDeadline& operator=(const KeyringDeadline&) = delete;
    GCancellable* cancellable() const { return cancellable_; }

private:
    void watch()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // wait_for returns the value of done_. A call that ends in time gives true and nothing
        // happens; after five seconds without it the result is false and the pending call is
        // cancelled.
        if (!changed_.wait_for(lock, std::chrono::seconds(5), [this] { return done_; }))
            keyring_.cancel(cancellable_);
    }

    const Keyring& keyring_;
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    // Declared last so that it is constructed last: the thread starts at once and uses the mutex,
    // the condition and done_.
    std::thread watcher_;
};

// False covers a missing bus, a library that did not load, a refusal and a timeout alike; protect
// then turns to the key file.
bool keyringStore(const QByteArray& label, const QByteArray& clear, const QString& scope)
{
    const Keyring* secrets = keyring();
    if (secrets == nullptr)
        return false;
    QByteArray file = scope.toUtf8();
    QByteArray description = QByteArray("razirur setting ") + label;
    GError* error = nullptr;
    // Must be in scope across the call, as the five seconds run from its construction.
    KeyringDeadline deadline(*secrets);
    gboolean ok = secrets->store(keyringSchema(), SECRET_COLLECTION_DEFAULT, description.constData(), clear.constData(),
                                 deadline.cancellable(), &error, "setting", label.constData(), "file", file.constData(),
                                 nullptr);
    if (error != nullptr) {
        velk_log(VELK_LOG_INFO, "[settings]: Secret service not used: %s\n", error->message);
        secrets->freeError(error);
    }
    return ok;
}

bool keyringLookup(const QByteArray& label, const QString& scope, QByteArray* clear)
{
    const Keyring* secrets = keyring();
    if (secrets == nullptr)
        return false;
    QByteArray file = scope.toUtf8();
    GError* error = nullptr;
    KeyringDeadline deadline(*secrets);
    gchar* found = secrets->lookup(keyringSchema(), deadline.cancellable(), &error, "setting", label.constData(), "file",
                                   file.constData(), nullptr);
    if (error != nullptr) {
        velk_log(VELK_LOG_WARNING, "[settings]: Secret service lookup failed: %s\n", error->message);
        secrets->freeError(error);
    }
    // libsecret returns null without an error when no item matches, so an absent secret gives
    // false without the warning above.
    if (found == nullptr)
        return false;
    *clear = QByteArray(found);
    // The copy is made first, because libsecret wipes this memory as it frees it.
    secrets->freePassword(found);
    return true;
}

void keyringClear(const QByteArray& label, const QString& scope)
{
    const Keyring* secrets = keyring();
    if (secrets == nullptr)
        return;
    QByteArray file = scope.toUtf8();
    GError* error = nullptr;
    KeyringDeadline deadline(*secrets);
    secrets->clear(keyringSchema(), deadline.cancellable(), &error, "setting", label.constData(), "file", file.constData(),
                   nullptr);
    if (error != nullptr)
        secrets->freeError(error);
}
#else
// Built without libsecret, protect goes straight to the key file, and a value marked as kept in
// the keyring cannot be opened.
bool keyringStore(const QByteArray&, const QByteArray&, const QString&) { return false; }
bool keyringLookup(const QByteArray&, const QString&, QByteArray*) { return false; }
void keyringClear(const QByteArray&, const QString&) {}
#endif

} // namespace

namespace VelkSecret {

QString keyFilePath()
{
    // Read anew on each call; an empty variable counts as unset.
    const char* explicitPath = getenv("VELK_SECRET_KEY_FILE");
    if (explicitPath != nullptr && explicitPath[0] != '\0')
        return QFile::decodeName(explicitPath);
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/quorin/razirur.key";
}

// Looks at the marker alone, so true does not promise that unprotect will succeed.
bool isProtected(const QByteArray& stored)
{
    return stored.startsWith(SEALED_PREFIX) || stored.startsWith(KEYRING_PREFIX);
}

bool protect(const QByteArray& label, const QByteArray& clear, const QString& scope, QByteArray* stored)
{
    // With the keyring only the marker is stored. The secret is found again by label and scope, so
    // both must be the same when it is opened.
    if (keyringStore(label, clear, scope)) {
        *stored = QByteArray(KEYRING_PREFIX);
        return true;
    }
    Key key;
    if (!loadKey(true, &key) || !seal(key, label, clear, stored)) {
        velk_log(VELK_LOG_ERROR, "[settings]: Cannot protect the value of '%s'\n", label.constData());
        return false;
    }
    return true;
}

// A value without a marker fails here, so callers holding legacy clear text need to ask
// isProtected first.
bool unprotect(const QByteArray& label, const QByteArray& stored, const QString& scope, QByteArray* clear)
{
    bool ok = false;
    if (stored.startsWith(KEYRING_PREFIX)) {
        ok = keyringLookup(label, scope, clear);
    } else if (stored.startsWith(SEALED_PREFIX)) {
        Key key;
        ok = loadKey(false, &key) && unseal(key, label, stored, clear);
    }
    if (!ok)
        velk_log(VELK_LOG_ERROR, "[settings]: Cannot open the protected value of '%s'\n", label.constData());
    return ok;
}

// A sealed value needs no step here, as it exists only in the stored text. The key file stays,
// since other labels use the same key.
void forget(const QByteArray& label, const QString& scope)
{
    keyringClear(label, scope);
}

} // namespace VelkSecret
