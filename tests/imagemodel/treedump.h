#pragma once

// Renders a description tree as "path=value" lines, so a test table can name
// the members it expects without one accessor per member.

#include "blockdevinfo.h"
#include "blockdevpartitioninfo.h"
#include "contentinfo.h"
#include "imageinfo.h"
#include "mtddevinfo.h"
#include "rawfileinfo.h"
#include "ubivolumeinfo.h"
#include "winceimage.h"

#include <QStringList>

namespace treedump {

inline QString text(const QString &s) { return s; }
inline QString text(const QByteArray &b) { return QString::fromUtf8(b); }
inline QString text(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }
inline QString text(int i) { return QString::number(i); }
inline QString text(qint64 i) { return QString::number(i); }
inline QString text(const QStringList &l) { return QLatin1Char('[') + l.join(QLatin1Char(',')) + QLatin1Char(']'); }

class Dump
{
public:
    QStringList lines;

    template<typename T>
    void add(const QString &path, const T &value) { lines << path + QLatin1Char('=') + text(value); }

    void content(const QString &p, const ContentInfo *c)
    {
        if (!c) {
            lines << p + QStringLiteral("=null");
            return;
        }
        add(p + QStringLiteral(".filesystem_type"), c->filesystem_type);
        add(p + QStringLiteral(".mkfs_options"), c->mkfs_options);
        add(p + QStringLiteral(".label"), c->label);
        add(p + QStringLiteral(".filename"), c->filename);
        add(p + QStringLiteral(".filelist"), c->filelist);
        add(p + QStringLiteral(".uncompressed_size"), c->uncompressed_size);
        add(p + QStringLiteral(".rawfiles.count"), int(c->rawfiles.size()));
        for (int i = 0; i < c->rawfiles.size(); ++i) {
            const RawFileInfo *r = c->rawfiles.at(i);
            const QString q = p + QStringLiteral(".rawfiles[%1].").arg(i);
            add(q + QStringLiteral("filename"), r->filename);
            add(q + QStringLiteral("dd_options"), r->dd_options);
            add(q + QStringLiteral("nandwrite_options"), r->nandwrite_options);
            add(q + QStringLiteral("product_ids"), r->product_ids);
            add(q + QStringLiteral("size"), r->size);
            add(q + QStringLiteral("offset"), r->offset);
        }
    }

    explicit Dump(const ImageInfo &image)
    {
        add(QStringLiteral("folder"), image.folder);
        add(QStringLiteral("infofile"), image.infofile);
        add(QStringLiteral("baseurl"), image.baseurl);
        add(QStringLiteral("source"), int(image.source));
        add(QStringLiteral("name"), image.name);
        add(QStringLiteral("description"), image.description);
        add(QStringLiteral("version"), image.version);
        add(QStringLiteral("release_date"), image.release_date);
        add(QStringLiteral("prepare_script"), image.prepare_script);
        add(QStringLiteral("wrapup_script"), image.wrapup_script);
        add(QStringLiteral("error_script"), image.error_script);
        add(QStringLiteral("u_boot_env"), image.u_boot_env);
        add(QStringLiteral("isinstaller"), image.isinstaller);
        add(QStringLiteral("supported_product_ids"), image.supported_product_ids);
        add(QStringLiteral("blockdevs.count"), int(image.blockdevs.size()));
        for (int i = 0; i < image.blockdevs.size(); ++i) {
            const BlockDevInfo *b = image.blockdevs.at(i);
            const QString p = QStringLiteral("blockdevs[%1].").arg(i);
            add(p + QStringLiteral("name"), b->name);
            add(p + QStringLiteral("erase"), b->erase);
            add(p + QStringLiteral("table_type"), b->table_type);
            add(p + QStringLiteral("device"), b->device);
            content(p + QStringLiteral("content"), b->content);
            add(p + QStringLiteral("partitions.count"), int(b->partitions.size()));
            for (int j = 0; j < b->partitions.size(); ++j) {
                const BlockDevPartitionInfo *t = b->partitions.at(j);
                const QString q = p + QStringLiteral("partitions[%1].").arg(j);
                add(q + QStringLiteral("partition_type"), t->partition_type);
                add(q + QStringLiteral("partition_size_nominal"), t->partition_size_nominal);
                add(q + QStringLiteral("requires_partition_number"), t->requires_partition_number);
                add(q + QStringLiteral("offset_in_sectors"), t->offset_in_sectors);
                add(q + QStringLiteral("size"), t->size);
                add(q + QStringLiteral("want_maximised"), t->want_maximised);
                add(q + QStringLiteral("active"), t->active);
                content(q + QStringLiteral("content"), t->content);
            }
        }
        add(QStringLiteral("mtddevs.count"), int(image.mtddevs.size()));
        for (int i = 0; i < image.mtddevs.size(); ++i) {
            const MtdDevInfo *m = image.mtddevs.at(i);
            const QString p = QStringLiteral("mtddevs[%1].").arg(i);
            add(p + QStringLiteral("name"), m->name);
            add(p + QStringLiteral("erase"), m->erase);
            content(p + QStringLiteral("content"), m->content);
            if (m->winceimage) {
                add(p + QStringLiteral("winceimage.image_filename"), m->winceimage->image_filename);
                add(p + QStringLiteral("winceimage.nonfs_size"), m->winceimage->nonfs_size);
                add(p + QStringLiteral("winceimage.size"), m->winceimage->size);
            } else {
                lines << p + QStringLiteral("winceimage=null");
            }
            add(p + QStringLiteral("ubivolumes.count"), int(m->ubivolumes.size()));
            for (int j = 0; j < m->ubivolumes.size(); ++j) {
                const UbiVolumeInfo *u = m->ubivolumes.at(j);
                const QString q = p + QStringLiteral("ubivolumes[%1].").arg(j);
                add(q + QStringLiteral("name"), u->name);
                add(q + QStringLiteral("size_kib"), u->size_kib);
                add(q + QStringLiteral("type"), u->type);
                content(q + QStringLiteral("content"), u->content);
            }
        }
        add(QStringLiteral("problems.count"), int(image.problems.size()));
        for (int i = 0; i < image.problems.size(); ++i)
            add(QStringLiteral("problems[%1]").arg(i), image.problems.at(i));
    }
};

} // namespace treedump
