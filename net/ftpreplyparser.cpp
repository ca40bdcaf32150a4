#include "ftpreplyparser.h"
