#include "contacts_data_source.h"

// The protocol's meta-object (its title signal) is made here.
