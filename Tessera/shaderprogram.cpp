#include "Tessera/shaderprogram.h"
