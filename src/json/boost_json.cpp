// Boost.JSON compiled into the program (TW_SELF_CONTAINED): its header-only form,
// built once here, so that nothing outside the system is loaded at run time.
#include <boost/json/src.hpp>
