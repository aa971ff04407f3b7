#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

#include "headless/update_session.h"
#include "worker/types.h"

namespace headless {

// What every row of one program run shares. Unknown (a configuration that could not be
// read): no road, no image name.
struct ReportContext {
    QString version;
    std::optional<targetInterfaceType> road;
    QString image_name;
    qint64 image_size = 0;
    QString image_sha256;  // lower-case hexadecimal
};

// One attempt as one line of JSON, line end included.
QByteArray ReportLine(const ReportContext& context, const RunRecord& record);

// Appends `line` to the report file, creating it if missing and never truncating it, in one
// write, on disk (fsync) before it returns. The reason when that failed.
std::optional<QString> AppendToReport(const QString& path, const QByteArray& line);

// Why the report file cannot be appended to; none when it can (it is then created).
std::optional<QString> ReportProblem(const QString& path);

}  // namespace headless
