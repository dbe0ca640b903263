#ifndef VELK_TEST_SETTINGS_SUPPORT_H
#define VELK_TEST_SETTINGS_SUPPORT_H

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "velk_settings.h"

/* A private directory per test, holding the settings file and the secret key file. The secret
 * service is kept out of the way so that the key-file protection is what runs. */
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        setenv("VELK_SECRET_KEY_FILE", keyPath().c_str(), 1);
    }

    std::string path(const std::string& name = "settings.ini") const
    {
        return dir.filePath(QString::fromStdString(name)).toStdString();
    }
    std::string keyPath() const { return path("keys/razirur.key"); }

    /* Copies a fixture of razirur/tests/fixtures/settings/ into the directory. */
    std::string copyFixture(const std::string& fixture, const std::string& name = "settings.ini") const
    {
        const char* root = getenv("VELK_SOURCE_DIR");
        QString source = QString::fromStdString(std::string(root ? root : ".") + "/razirur/tests/fixtures/settings/" + fixture);
        EXPECT_TRUE(QFile::exists(source)) << "missing fixture " << source.toStdString();
        QFile::remove(QString::fromStdString(path(name)));
        EXPECT_TRUE(QFile::copy(source, QString::fromStdString(path(name))));
        QFile::setPermissions(QString::fromStdString(path(name)), QFile::ReadOwner | QFile::WriteOwner);
        return path(name);
    }

    /* A copy under a new name is parsed from disk, not from the settings class's in-process cache. */
    std::string copyOf(const std::string& from, const std::string& name) const
    {
        QFile::remove(QString::fromStdString(path(name)));
        EXPECT_TRUE(QFile::copy(QString::fromStdString(from), QString::fromStdString(path(name))));
        return path(name);
    }

    QTemporaryDir dir;
};

inline std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline bool fileExists(const std::string& path)
{
    return QFile::exists(QString::fromStdString(path));
}

/* The keys and raw values of one INI section, read from the text as written. */
inline std::map<std::string, std::string> iniSection(const std::string& path, const std::string& section = "default")
{
    std::map<std::string, std::string> keys;
    std::istringstream in(fileText(path));
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') {
            inside = line == "[" + section + "]";
            continue;
        }
        size_t equals = line.find('=');
        if (inside && equals != std::string::npos)
            keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return keys;
}

/* A listener that records its calls into a shared journal and reports its own deletion. */
struct ListenerCall {
    std::string tag;
    int key;
    QVariant value;
};

class RecordingListener : public VelkSettingsCallable {
public:
    RecordingListener(std::string tag, std::vector<ListenerCall>* journal, bool* deleted = nullptr,
                      std::function<void(VelkSettingsKey, const VelkVariant&)> action = {})
        : tag_(std::move(tag)), journal_(journal), deleted_(deleted), action_(std::move(action))
    {
    }
    ~RecordingListener() override
    {
        if (deleted_)
            *deleted_ = true;
    }
    void call(VelkSettingsKey key, VelkVariant value) override
    {
        journal_->push_back({tag_, int(key), value});
        if (action_)
            action_(key, value);
    }

private:
    std::string tag_;
    std::vector<ListenerCall>* journal_;
    bool* deleted_;
    std::function<void(VelkSettingsKey, const VelkVariant&)> action_;
};

inline std::vector<std::string> tagsOf(const std::vector<ListenerCall>& journal)
{
    std::vector<std::string> tags;
    for (const auto& call : journal)
        tags.push_back(call.tag + ":" + std::to_string(call.key));
    return tags;
}

#endif
