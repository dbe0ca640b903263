#ifndef PTT_INPUT_VALIDATOR_DELEGATE_H
#define PTT_INPUT_VALIDATOR_DELEGATE_H

/* What shows a failed check of an edited contact: the inputs cell, which shakes the input
 * concerned. A details model calls it from its validate. */
class InputValidatorDelegate {
public:
    virtual ~InputValidatorDelegate() = default;
    virtual void handleInvalidName() = 0;
    virtual void handleInvalidUri() = 0;
};

#endif
