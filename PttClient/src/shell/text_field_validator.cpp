#include "text_field_validator.h"

#include <QLineEdit>

#include "shake_animation.h"

namespace TextFieldValidator {

namespace {

const char kHolderName[] = "textFieldValidator";

/* Holds the validator as the field's child, so it goes with the field. */
class Holder : public QObject {
public:
    Holder(QLineEdit* field, Validator validator) : QObject(field), validator(std::move(validator))
    {
        setObjectName(kHolderName);
    }
    Validator validator;
};

Holder* holder(QLineEdit* field)
{
    return field ? field->findChild<Holder*>(kHolderName, Qt::FindDirectChildrenOnly) : nullptr;
}

} // namespace

Validator validator(QLineEdit* field)
{
    Holder* h = holder(field);
    return h ? h->validator : Validator();
}

void setValidator(QLineEdit* field, Validator validator)
{
    if (!field)
        return;
    delete holder(field);
    if (validator)
        new Holder(field, std::move(validator));
}

bool validate(QLineEdit* field)
{
    if (!field)
        return false;
    const Validator check = validator(field);
    if (!check || check(field->text()))
        return true;
    shake(field);
    return false;
}

void shake(QLineEdit* field)
{
    ShakeAnimation::shake(field);
}

} // namespace TextFieldValidator
