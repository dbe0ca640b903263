#ifndef PTT_BLUETOOTH_PROMPT_H
#define PTT_BLUETOOTH_PROMPT_H

class QWidget;

/* The enable-Bluetooth alert, shown over `window` when the audio asks for it: "set" and
 * "cancel" as the audio service expects. Main thread. */
void installBluetoothPrompt(QWidget* window);

#endif
