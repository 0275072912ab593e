// The settings of the command line.
#include "core/settings.h"

settings settings_now;

settings *settings_edit()
{
    return &settings_now;
}
