#ifndef PTT_TEXT_FIELD_VALIDATOR_H
#define PTT_TEXT_FIELD_VALIDATOR_H

#include <functional>

#include <QString>

class QLineEdit;

/* A check of a line edit's text, kept on the field (one per field, owned by it). A field
 * whose text is refused shakes. */
namespace TextFieldValidator {

using Validator = std::function<bool(const QString& text)>;

/* The field's validator; empty when it has none. */
Validator validator(QLineEdit* field);
/* An empty validator removes the field's. */
void setValidator(QLineEdit* field, Validator validator);
/* True without a validator or when it accepts the text; otherwise the field shakes. */
bool validate(QLineEdit* field);
void shake(QLineEdit* field);

} // namespace TextFieldValidator

#endif
