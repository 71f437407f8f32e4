#include "confinedpath.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace confinedpath {

namespace {

// As the kernel allows before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

bool applyComponents(const QStringList &parts, QStringList *stack)
{
    for (const QString &c : parts) {
        if (c.isEmpty() || c == QLatin1String("."))
            continue;
        if (c == QLatin1String("..")) {
            if (stack->isEmpty())
                return false;
            stack->removeLast();
            continue;
        }
        stack->append(c);
    }
    return true;
}

bool readLink(const QString &path, QString *target)
{
    const QByteArray p = QFile::encodeName(path);
    QByteArray buf(PATH_MAX, Qt::Uninitialized);
    const ssize_t n = ::readlink(p.constData(), buf.data(), size_t(buf.size()));
    if (n < 0)
        return false;
    *target = QFile::decodeName(buf.left(int(n)));
    return true;
}

bool isSymLink(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

} // namespace

bool components(const QString &path, QStringList *out)
{
    QStringList stack;
    if (!applyComponents(path.split(QLatin1Char('/')), &stack))
        return false;
    *out = stack;
    return true;
}

bool resolve(const QString &root, const QStringList &parts, QString *hostPath)
{
    QStringList done;
    QStringList todo = parts;
    int links = 0;
    while (!todo.isEmpty()) {
        const QString c = todo.takeFirst();
        if (c.isEmpty() || c == QLatin1String("."))
            continue;
        if (c == QLatin1String("..")) {
            if (!done.isEmpty())
                done.removeLast();
            continue;
        }
        const QString candidate = root + QLatin1Char('/') + (done + QStringList{c}).join(QLatin1Char('/'));
        QString target;
        if (isSymLink(candidate) && readLink(candidate, &target)) {
            if (++links > kMaxLinks)
                return false;
            if (target.startsWith(QLatin1Char('/')))
                done.clear();
            todo = target.split(QLatin1Char('/')) + todo;
            continue;
        }
        done << c;
    }
    *hostPath = done.isEmpty() ? root : root + QLatin1Char('/') + done.join(QLatin1Char('/'));
    return true;
}

ImageFileRefusal imageFileRefusal(const QString &folder, const QString &name, QString *path)
{
    if (name.isEmpty() || name.contains(QChar(0)) || name.startsWith(QLatin1Char('/')))
        return ImageFileRefusal::Outside;
    // Below the folder as text, and not the folder itself ("." or "sub/.."),
    // whether or not the folder is there yet.
    QStringList below;
    if (!components(name, &below) || below.isEmpty())
        return ImageFileRefusal::Outside;
    const QString joined = folder + QLatin1Char('/') + name;
    if (path)
        *path = joined;
    const QString realFolder = QFileInfo(folder).canonicalFilePath();
    if (realFolder.isEmpty())
        return ImageFileRefusal::None; // nothing there yet that could lead elsewhere
    // An empty root makes resolve() walk the installer's own tree: absolute
    // link targets start at "/", as the tools that read the file will see.
    QString real;
    if (!resolve(QString(), realFolder.split(QLatin1Char('/')) + name.split(QLatin1Char('/')), &real))
        return ImageFileRefusal::Outside;
    const QString prefix = realFolder.endsWith(QLatin1Char('/')) ? realFolder : realFolder + QLatin1Char('/');
    if (!real.startsWith(prefix) || real.size() <= prefix.size())
        return ImageFileRefusal::Outside;
    // Inside: what the tools will open, links followed. Missing is fine (a
    // file of a remote image comes later; a tool fails on a local one).
    struct stat st;
    if (::stat(QFile::encodeName(joined).constData(), &st) != 0)
        return errno == ENOENT ? ImageFileRefusal::None : ImageFileRefusal::NotRegularFile;
    return S_ISREG(st.st_mode) ? ImageFileRefusal::None : ImageFileRefusal::NotRegularFile;
}

bool imageFilePath(const QString &folder, const QString &name, QString *path)
{
    return imageFileRefusal(folder, name, path) == ImageFileRefusal::None;
}

} // namespace confinedpath
