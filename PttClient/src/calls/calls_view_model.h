#ifndef PTT_CALLS_VIEW_MODEL_H
#define PTT_CALLS_VIEW_MODEL_H

#include <QObject>
#include <QString>

#include "velk.h"

class SettingsService;

/* Where the calls list and the own identity come from: PttService in the program. */
class CallsDataStore {
public:
    virtual ~CallsDataStore() = default;
    virtual VelkList<VelkCall> loadCallList() const = 0;
    virtual VelkUser myself() const = 0;
};

/* The calls tab's model: a snapshot of the engine's current calls taken at each reload,
 * whether there are calls and whether the emergency button is hidden, the texts of the empty
 * view and the names for Now Playing. Every property is set at each reload, also with an
 * unchanged value, in declaration order. Main thread. */
class CallsViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title NOTIFY titleChanged)
    Q_PROPERTY(QString nameString READ nameString NOTIFY nameStringChanged)
    Q_PROPERTY(QString uriString READ uriString NOTIFY uriStringChanged)
    Q_PROPERTY(QString noActiveCallsString READ noActiveCallsString NOTIFY noActiveCallsStringChanged)
    Q_PROPERTY(QString selectContactsString READ selectContactsString NOTIFY selectContactsStringChanged)
    Q_PROPERTY(bool hasNoCalls READ hasNoCalls NOTIFY hasNoCallsChanged)
    Q_PROPERTY(bool emergencyButtonHidden READ emergencyButtonHidden NOTIFY emergencyButtonHiddenChanged)
    Q_PROPERTY(int count READ count)
    Q_PROPERTY(QString productName READ productName CONSTANT)
public:
    /* Sets the title and reloads at once. Without a store or settings the program's
     * PttService and its settings are used, taken when first needed. */
    explicit CallsViewModel(QObject* parent = nullptr, const CallsDataStore* service = nullptr,
                            SettingsService* settings = nullptr);
    ~CallsViewModel() override;

    const CallsDataStore* service();
    SettingsService* settings();

    void reload();

    QString title() const { return title_; }
    QString nameString() const { return nameString_; }
    QString uriString() const { return uriString_; }
    QString noActiveCallsString() const { return noActiveCallsString_; }
    QString selectContactsString() const { return selectContactsString_; }
    bool hasNoCalls() const { return hasNoCalls_; }
    bool emergencyButtonHidden() const { return emergencyButtonHidden_; }
    int count() const { return calls_.size(); }
    /* The program's display name. */
    QString productName() const;

    /* Throws std::out_of_range ("index out of bounds") outside the list. */
    VelkCall callAtRow(int row) const;
    /* The empty text past the end. */
    QString callAtRowDisplayName(int row) const;

Q_SIGNALS:
    void titleChanged();
    void nameStringChanged();
    void uriStringChanged();
    void noActiveCallsStringChanged();
    void selectContactsStringChanged();
    void hasNoCallsChanged();
    void emergencyButtonHiddenChanged();

private:
    class PttServiceStore;

    const CallsDataStore* service_;
    const CallsDataStore* ownStore_ = nullptr;
    SettingsService* settings_;
    QString title_;
    QString nameString_;
    QString uriString_;
    QString noActiveCallsString_;
    QString selectContactsString_;
    bool hasNoCalls_ = true;
    bool emergencyButtonHidden_ = true;
    VelkList<VelkCall> calls_;
};

#endif
