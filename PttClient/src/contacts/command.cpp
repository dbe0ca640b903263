// The command has no source of its own; this file gives its header to the meta-object compiler.
#include "command.h"
