#ifndef PTT_SEGMENTED_CONTROL_H
#define PTT_SEGMENTED_CONTROL_H

#include <QList>
#include <QWidget>

class QButtonGroup;
class QPushButton;

/* A row of buttons of which exactly one is chosen, as the filter tabs over a list. Picking a
 * segment (click, or setSelectedSegmentIndex) emits valueChanged. Main thread. */
class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedControl(QWidget* parent = nullptr);

    /* One segment per title, the first one chosen. */
    void setTitles(const QStringList& titles);
    int count() const { return segments_.size(); }
    QString titleForSegmentAt(int index) const;
    QPushButton* segmentAt(int index) const;
    int selectedSegmentIndex() const;
    void setSelectedSegmentIndex(int index);

Q_SIGNALS:
    void valueChanged(int index);

private:
    QButtonGroup* group_;
    QList<QPushButton*> segments_;
};

#endif
