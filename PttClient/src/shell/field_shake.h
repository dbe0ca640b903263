#ifndef PTT_FIELD_SHAKE_H
#define PTT_FIELD_SHAKE_H

class QWidget;

/* The rejected-entry shake of the login and pass-code fields: the widget moves sideways (its layout keeps it up or down) by
 * 0, 10, -10, 10 and 0 pixels at 0, 1/6, 1/2, 5/6 and 1 of 0.4 s. The running animation is
 * the widget's child named "shake". */
void shakeField(QWidget* field);

#endif
