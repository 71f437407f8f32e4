#pragma once

#include <QMetaType>

// Where an image comes from. Values 1 and 2 are local media, 3 to 5 are
// servers; they travel as integers in image maps and signals.
enum ImageSource {
    SOURCE_USB = 1,
    SOURCE_SDCARD = 2,
    SOURCE_NETWORK = 3,
    SOURCE_INTERNET = 4,
    SOURCE_RNDIS = 5,
};

inline bool isRemoteSource(int source)
{
    return source == SOURCE_NETWORK || source == SOURCE_INTERNET || source == SOURCE_RNDIS;
}

Q_DECLARE_METATYPE(ImageSource)
