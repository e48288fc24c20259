import type { DetectionCompany, PersonnelRecord } from "../../core/records";
import {
  Badge,
  Dialog,
  DialogDescription,
  DialogHeader,
  DialogTitle,
  LocalCopyNote,
} from "../../kit";
import { Card } from "../../kit/Card";

/** An agency together with the inspectors loaded for it. */
export interface AgencyPersonnel {
  company: DetectionCompany;
  personnel: PersonnelRecord[];
  /** When the list shown comes from the agent's local copy: when it was taken. */
  copiedAt?: number | null;
}

export interface PersonnelDialogProps {
  value: AgencyPersonnel | null;
  onClose: () => void;
}

export function PersonnelDialog({ value, onClose }: PersonnelDialogProps) {
  return (
    <Dialog
      open={value !== null}
      onOpenChange={(open) => {
        if (!open) onClose();
      }}
    >
      {value && (
        <>
          <DialogHeader>
            <DialogTitle>{value.company.fullName}</DialogTitle>
            <DialogDescription>
              {`机构检测人员及资质证书（GET /api/detection/companies/${value.company.scopeId}/personnel）`}
            </DialogDescription>
          </DialogHeader>
          {value.copiedAt != null && <LocalCopyNote takenAt={value.copiedAt} />}
          <div className="personnel-list">
            {value.personnel.length === 0 ? (
              <p className="cell-secondary">该机构暂无公开检测人员数据。</p>
            ) : (
              value.personnel.map((person) => <PersonCard key={person.personId} person={person} />)
            )}
          </div>
        </>
      )}
    </Dialog>
  );
}

function PersonCard({ person }: { person: PersonnelRecord }) {
  return (
    <Card className="person-card">
      <div className="person-head">
        <div className="cell-primary">
          {person.name} <span className="cell-secondary mono">{person.registrationNo}</span>
        </div>
        <Badge variant="outline">{person.category}</Badge>
      </div>
      <div className="cell-secondary tnum person-validity">
        {`执业有效期 ${person.practiceValidFrom} ~ ${person.practiceValidTo}`}
      </div>
      <div className="person-certs">
        {(person.certificates ?? []).map((cert) => (
          <Badge key={cert.projectCode} variant="muted">
            {`${cert.projectName} ${cert.level} · 至 ${cert.validTo}`}
          </Badge>
        ))}
      </div>
    </Card>
  );
}
