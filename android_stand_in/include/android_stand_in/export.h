#ifndef ANDROID_STAND_IN_EXPORT_H_
#define ANDROID_STAND_IN_EXPORT_H_

// Everything the stand-in offers is exported from its shared library; the rest of the project is
// built with hidden visibility.
#define ANDROID_STAND_IN_API __attribute__((visibility("default")))

#endif  // ANDROID_STAND_IN_EXPORT_H_
