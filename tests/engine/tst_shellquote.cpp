// Quoting and the stage texts of write pipelines. Quoting is checked by the
// shell itself: whatever goes in must come out of bash as one unchanged
// argument.

#include "pipelinestages.h"
#include "shellquote.h"

#include <QProcess>
#include <QTest>

namespace {

// The arguments bash passes on for a command-line fragment, NUL-separated.
QStringList bashWords(const QString &fragment)
{
    // printf applies its format again for each argument, so the words "a" and "b c" come back as
    // "a\0b c\0". NUL is the one byte an argument cannot hold, which makes the split exact. With
    // no argument at all the format is still printed once, so a caller who has to tell "no word"
    // from "one empty word" puts a known word in front.
    QProcess p;
    // The fragment is deliberately pasted in raw: bash has to parse it. The program and its
    // arguments go as a list, so no other shell gets at it first.
    p.start(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), QStringLiteral("printf '%s\\0' ") + fragment});
    p.waitForFinished(10000);
    QByteArray out = p.readAllStandardOutput();
    QStringList words;
    // Even one empty word prints a NUL, so no output at all means that bash did not start or
    // printed nothing.
    if (out.isEmpty())
        return words;
    // Each word ends in a NUL; left in place, the last one would make split() add an empty word.
    out.chop(1);
    for (const QByteArray &w : out.split('\0'))
        words << QString::fromUtf8(w);
    return words;
}

} // namespace

// Three things are held fixed here: the quoting, which bash itself judges, the splitting of option
// text into words, and the exact text of the source, decompression and dd stages. The stage texts
// are compared character by character and never run here, so a reworded command has to be changed
// in these rows too.
class TestShellQuote : public QObject
{
    Q_OBJECT

private slots:
    void quoteIsOneUnchangedWord_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("plain") << "rootfs.img";
        QTest::newRow("empty") << "";
        // Two blanks in a row show a lost quote at once: bash would return three words.
        QTest::newRow("blanks") << "my image  file.img";
        QTest::newRow("single quotes") << "it's 'quoted'";
        QTest::newRow("quote at the ends") << "'x'";
        QTest::newRow("command substitution") << "$(touch /tmp/x) `id`";
        QTest::newRow("separators") << "a; b && c | d > e";
        QTest::newRow("line feed and tab") << "a\nb\tc";
        QTest::newRow("globs and variables") << "* ? [a] $HOME ${PATH} ~";
        QTest::newRow("backslashes and double quotes") << "\\\" \\' \\\\";
        QTest::newRow("URL with percent escapes") << "http://host/a%20b/%2.img?x=1&y=2";
        // The bytes are spelled out and decoded as UTF-8, so the value does not depend on how the
        // compiler reads this source.
        QTest::newRow("non-ASCII") << QString::fromUtf8("bild-\xc3\xa4\xc3\xb6\xc3\xbc.img");
    }
    void quoteIsOneUnchangedWord()
    {
        QFETCH(QString, value);
        // The expected list has exactly one element, so a value that bash splits, expands or drops
        // fails as surely as an altered one.
        QCOMPARE(bashWords(shellQuote(value)), QStringList(value));
    }

    void optionWords_data()
    {
        QTest::addColumn<QString>("options");
        QTest::addColumn<QStringList>("words");
        QTest::newRow("empty") << "" << QStringList();
        QTest::newRow("blanks only") << "   " << QStringList();
        QTest::newRow("several options") << " conv=notrunc  status=none\tiflag=fullblock\n"
                                         << QStringList({"conv=notrunc", "status=none", "iflag=fullblock"});
        // White space is the one separator, so the ";" stays on the end of its word and reaches
        // the tool as plain text.
        QTest::newRow("shell syntax stays text") << "conv=fsync; touch /tmp/pwned"
                                                 << QStringList({"conv=fsync;", "touch", "/tmp/pwned"});
        // Quotes do not group: the blank inside them still splits, and each half keeps its quote
        // character.
        QTest::newRow("quotes are not interpreted") << "a='b c'" << QStringList({"a='b", "c'"});
        QTest::newRow("substitution") << "$(reboot) `halt`" << QStringList({"$(reboot)", "`halt`"});
    }
    void optionWords()
    {
        QFETCH(QString, options);
        QFETCH(QStringList, words);
        QCOMPARE(splitOptionWords(options), words);
        // "first" guards the empty rows: without it, printf would print one empty word where none
        // is expected.
        QCOMPARE(bashWords("first " + shellQuoteOptions(options)), QStringList("first") + words);
    }

    void sourceStage_data()
    {
        QTest::addColumn<QString>("baseUrl");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("command");
        QTest::newRow("local") << "" << "rootfs.img.zst" << "cat 'rootfs.img.zst'";
        // A single quote cannot stand inside single quotes, so the text is closed, an escaped
        // quote added and the text opened again.
        QTest::newRow("local, quote in the name") << "" << "a'b.img" << "cat 'a'\\''b.img'";
        // The "./" keeps cat from reading the name as an option; quoting alone would not, as the
        // shell removes the quotes.
        QTest::newRow("local, leading dash") << "" << "-n.img" << "cat './-n.img'";
        // Base and name are joined as they stand, so the base brings its own slash. "--fail" turns
        // an HTTP error into an exit code instead of piping the error page on, and "--globoff"
        // keeps brackets in a name literal.
        QTest::newRow("remote")
            << "http://srv/images/" << "rootfs.img"
            << "curl --silent --show-error --fail --globoff --location --connect-timeout 10 --speed-limit 1024 --speed-time 10 "
               "'http://srv/images/rootfs.img'";
    }
    void sourceStage()
    {
        QFETCH(QString, baseUrl);
        QFETCH(QString, file);
        QFETCH(QString, command);
        QCOMPARE(sourceCommand(baseUrl, file), command);
    }

    // A retry would restart the transfer at byte 0 behind the bytes already
    // delivered into the pipe.
    void remoteSourceNeverRetries()
    {
        const QString cmd = sourceCommand("http://srv/", "a.img");
        QVERIFY(!cmd.contains("--retry"));
        QVERIFY(!cmd.contains("--continue-at"));
        QVERIFY(!cmd.contains(" -C "));
    }

    void uncompressStage_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("checksum");
        QTest::addColumn<QString>("command");
        // The counts go to the FIFO through standard error while the data goes on through standard
        // output. As pv sits behind the decompressor, it counts unpacked bytes.
        const QString pv = "pv -b -n 2>/var/volatile/pvpipe";
        // The last suffix alone decides: the xz layer is removed and the tar stream is passed on.
        QTest::newRow(".tar.xz") << "rootfs.tar.xz" << false << "xz -T0 -dc | " + pv;
        QTest::newRow(".gz") << "a.gz" << false << "gzip -dc | " + pv;
        QTest::newRow(".bz2") << "a.bz2" << false << "bzcat | " + pv;
        QTest::newRow(".lzo") << "a.lzo" << false << "lzop -dc | " + pv;
        QTest::newRow(".lz4") << "a.lz4" << false << "lz4 -dc | " + pv;
        QTest::newRow(".zst") << "a.img.zst" << false << "zstd -dc | " + pv;
        QTest::newRow(".zip") << "a.zip" << false << "funzip | " + pv;
        QTest::newRow(".img") << "a.img" << false << pv;
        QTest::newRow(".GZ is not decompressed") << "a.GZ" << false << pv;
        // tee sits ahead of gzip, so the checksum covers the file as delivered and not its
        // unpacked content.
        QTest::newRow("checksum stage") << "a.gz" << true << "tee /var/volatile/md5sumpipe | gzip -dc | " + pv;
    }
    void uncompressStage()
    {
        QFETCH(QString, file);
        QFETCH(bool, checksum);
        QFETCH(QString, command);
        QCOMPARE(getUncompressCommand(file, checksum), command);
    }

    void inputStages_data()
    {
        QTest::addColumn<QString>("baseUrl");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("command");
        const QString pv = "pv -b -n 2>/var/volatile/pvpipe";
        QTest::newRow("local, compressed") << "" << "a.img.zst" << "zstd -dc < 'a.img.zst' | " + pv;
        QTest::newRow("local, plain") << "" << "a.img" << "pv -b -n < 'a.img' 2>/var/volatile/pvpipe";
        // No "./" here: a redirection target is opened by the shell and never parsed as an option.
        QTest::newRow("local, leading dash and quote")
            << "" << "-it's.img" << "pv -b -n < '-it'\\''s.img' 2>/var/volatile/pvpipe";
        // The source part is taken from sourceCommand(), which has its own rows; this one checks
        // how the stages are joined.
        QTest::newRow("remote") << "http://srv/" << "a.img.xz"
                                << sourceCommand("http://srv/", "a.img.xz") + " | xz -T0 -dc | " + pv;
    }
    void inputStages()
    {
        QFETCH(QString, baseUrl);
        QFETCH(QString, file);
        QFETCH(QString, command);
        QCOMPARE(::inputStages(baseUrl, file), command);
    }

    void ddWriterStage_data()
    {
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<QString>("options");
        QTest::addColumn<QString>("stage");
        // Reads from a pipe come up short; "fullblock" gathers them into whole 4M blocks, which
        // direct output needs.
        QTest::newRow("whole device")
            << qint64(0) << "" << "dd of='/dev/mmcblk0' bs=4M iflag=fullblock oflag=direct conv=fsync";
        // "seek_bytes" makes the seek count bytes. Without it, 1048576 blocks of 4 MiB would put
        // the data 4 TiB into the device.
        QTest::newRow("at an aligned offset")
            << qint64(1 << 20) << ""
            << "dd of='/dev/mmcblk0' bs=4M iflag=fullblock oflag=direct,seek_bytes seek=1048576 conv=fsync";
        QTest::newRow("at an unaligned offset")
            << qint64(1024) << "" << "dd of='/dev/mmcblk0' bs=4M oflag=seek_bytes seek=1024 conv=fsync";
        // 8589934080 is 2^33 - 512, so the offset must stay 64 bits wide all the way into the
        // text.
        QTest::newRow("offset beyond 32 bits")
            << qint64(8589934080LL) << "" << "dd of='/dev/mmcblk0' bs=4M oflag=seek_bytes seek=8589934080 conv=fsync";
        QTest::newRow("description's options follow ours")
            << qint64(0) << "conv=notrunc status=none"
            << "dd of='/dev/mmcblk0' bs=4M iflag=fullblock oflag=direct conv=fsync 'conv=notrunc' 'status=none'";
        // Options counted in dd's 512-byte blocks keep that block size.
        QTest::newRow("block-counted options keep 512-byte blocks")
            << qint64(0) << "seek=2 count=8" << "dd of='/dev/mmcblk0' conv=fsync 'seek=2' 'count=8'";
        // "conv=sync" fills a short input block with zeros up to the block size, so with 4M blocks
        // it could add megabytes instead of at most 511 bytes.
        QTest::newRow("block padding keeps 512-byte blocks")
            << qint64(0) << "conv=sync" << "dd of='/dev/mmcblk0' conv=fsync 'conv=sync'";
        // With bs=1, both numbers are bytes: start at byte 4096 and copy 10 of them.
        QTest::newRow("byte-counted options at an offset keep single bytes")
            << qint64(4096) << "count=10" << "dd of='/dev/mmcblk0' bs=1 seek=4096 conv=fsync 'count=10'";
    }
    void ddWriterStage()
    {
        QFETCH(qint64, offset);
        QFETCH(QString, options);
        QFETCH(QString, stage);
        QCOMPARE(rawDdWriterStage("/dev/mmcblk0", offset, options), stage);
    }

    // An offset is itself turned into a block size and a seek, so an option that sets either of
    // these cannot be combined with it. "obs" belongs here because dd counts its seek in output
    // blocks.
    void offsetConflicts_data()
    {
        QTest::addColumn<QString>("options");
        QTest::addColumn<bool>("conflict");
        QTest::newRow("none") << "" << false;
        QTest::newRow("block size") << "bs=4096" << true;
        QTest::newRow("output block size") << "obs=512" << true;
        QTest::newRow("seek") << "seek=1" << true;
        QTest::newRow("other options") << "conv=notrunc status=none" << false;
    }
    void offsetConflicts()
    {
        QFETCH(QString, options);
        QFETCH(bool, conflict);
        QCOMPARE(ddOptionsConflictWithOffset(options), conflict);
    }
};

QTEST_GUILESS_MAIN(TestShellQuote)
#include "tst_shellquote.moc"
